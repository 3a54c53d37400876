// The REST client of the UI: one function per call the views make, each typed against the
// generated route table through `request` (see http.ts), so the views see the answers exactly as
// the server describes them. Failures are ApiErrors whose `message` is the text to show the user.
import type { components, operations } from './schema'
import { putFile, request, routeUrl, type RouteQuery } from './http'

export { API_BASE, ApiError, buildUrl, describeError, errorText, UNREACHABLE_TEXT, type PutHandle } from './http'

type S = components['schemas']
export type TaskListItem = S['TaskListItem']
export type TaskListResponse = S['TaskListResponse']
export type TaskResult = S['TaskResultDTO']
export type TaskStatusInfo = S['TaskStatusDTO']
export type ModuleProgress = S['ModuleProgressDTO']
export type ModuleResult = S['ModuleResultDTO']
export type IssueDetail = S['IssueDetailDTO']
export type TaskEvent = S['TaskEventDTO']
export type CreateTaskRequest = S['CreateTaskRequest']
export type CreateTaskResponse = S['CreateTaskResponse']
export type PlatformConfig = S['PlatformConfig']
export type ConfigPreview = S['ConfigPreview']
export type RuntimeOptions = S['RuntimeOptions']
export type UploadLimitsAnswer = S['UploadLimits']
export type ConfigUploadResponse = S['ConfigUploadResponse']
export type DatasetUploadResponse = S['DatasetUploadResponse']
export type DatasetFileUploadResponse = S['DatasetFileUploadResponse']
export type ValidationIssue = S['ValidationIssue']

/** The final report: the documented members the UI reads; the rest is shown as JSON. */
export interface ReportSection {
  verify_pass: boolean
  verify_desc: string
  verify_detail: Record<string, unknown>
  error_details: string[]
}
export interface FinalReport {
  dataset_id: string
  dataset_hash: string
  overall_verify_pass: boolean
  verify_start_time: string
  verify_end_time: string
  metric_details: Partial<Record<SectionKey, ReportSection>>
  client: { name: string; version: string }
  [key: string]: unknown
}
export type SectionKey = 'data_scale' | 'data_modal' | 'file_corruption' | 'data_duplication' | 'metadata_verify'

/** What the task detail answer tells beside the task: where it came from. */
export type TaskInfo = S['TaskInfo']
/** The manifest figures of a task, once its run has loaded the manifest. */
export type TaskManifest = S['ManifestFigures']
/** The whole detail answer: the task with its results, where it came from and its manifest's figures. */
export type TaskDetail = S['TaskDetailResponse']
/** How long a task has run and how fast its current phase goes. */
export type TaskTiming = S['TaskTiming']
export type TaskStatusAnswer = S['TaskStatusResponse']

export type Severity = S['IssueSeverity']
/** One finding of the full list (the report keeps only the first few of each check). */
export type Finding = S['Finding']
type FindingsQuery = NonNullable<operations['list_task_findings']['parameters']['query']>
export type FindingSort = NonNullable<FindingsQuery['sort']>
/** The filter and order of a findings request; paging comes apart. */
export interface FindingsFilter {
  check?: string
  severity?: string
  code?: string
  q?: string
  sort?: FindingSort
  order?: FindingsQuery['order']
}
export type FindingsPage = S['FindingListResponse']
export type FindingGroup = S['FindingGroup']
export type CheckFindingSummary = S['CheckFindings']
export type DuplicateGroup = S['DuplicateGroup']
export type FindingsSummary = S['FindingSummaryResponse']
export type CheckComparison = S['CheckComparison']
export type TaskComparison = S['TaskComparison']

/** The task list's filters; an empty or absent member does not filter. Dates as "2026-12-01". */
export interface TaskListFilter {
  q?: string
  status?: string
  verdict?: string
  created_from?: string
  created_to?: string
}

/** A task list row. */
export type TaskListRow = TaskListItem

const task = (id: string) => ({ path: { task_id: id } })
const session = (id: string) => ({ session_id: id })

export const api = {
  listTasks: (limit: number, offset: number, signal?: AbortSignal, filter: TaskListFilter = {}) => {
    const query: RouteQuery<'get', '/tasks'> = { limit, offset }
    for (const [key, value] of Object.entries(filter) as [keyof TaskListFilter, string | undefined][]) {
      const text = typeof value === 'string' ? value.trim() : ''
      if (text) query[key] = text
    }
    return request('get', '/tasks', { query, signal })
  },
  getTask: (id: string) => request('get', '/tasks/{task_id}', task(id)).then((r) => r.task),
  getTaskStatus: (id: string, signal?: AbortSignal) =>
    request('get', '/tasks/{task_id}/status', { ...task(id), signal }).then((r) => r.task),
  getTaskEvents: (id: string) => request('get', '/tasks/{task_id}/events', task(id)).then((r) => r.events),
  /** The report file; its schema is open, the UI reads the members FinalReport names. */
  getReport: (id: string) => request('get', '/tasks/{task_id}/report', task(id)).then((r) => r as FinalReport),
  /** The whole detail answer: the task with its results, where it came from and its manifest's figures. */
  getTaskDetail: (id: string): Promise<TaskDetail> => request('get', '/tasks/{task_id}', task(id)),
  /** The whole status answer: the task's state and the timing of its run. */
  getTaskProgress: (id: string, signal?: AbortSignal): Promise<TaskStatusAnswer> =>
    request('get', '/tasks/{task_id}/status', { ...task(id), signal }),
  listFindings: (id: string, filter: FindingsFilter, limit: number, offset: number, signal?: AbortSignal): Promise<FindingsPage> =>
    request('get', '/tasks/{task_id}/findings', { ...task(id), query: { ...findingsQuery(filter), limit, offset }, signal }),
  getFindingsSummary: (id: string): Promise<FindingsSummary> => request('get', '/tasks/{task_id}/findings/summary', task(id)),
  cancelTask: (id: string) => request('post', '/tasks/{task_id}/cancel', task(id)),
  deleteTask: (id: string) => request('delete', '/tasks/{task_id}', task(id)),
  recheckTask: (id: string) => request('post', '/tasks/{task_id}/recheck', task(id)),
  /** The task against an earlier run; without `base` the server takes the previous successful run on the same dataset. */
  compareTasks: (id: string, base?: string | null): Promise<TaskComparison> =>
    request('get', '/tasks/{task_id}/compare', { ...task(id), query: { with: base || undefined } }),
  createTask: (body: CreateTaskRequest) => request('post', '/tasks', { body }),
  configPreview: (path: string, useCrypto: boolean | null): Promise<ConfigPreview> =>
    request('get', '/config-preview', { query: { path, use_crypto: useCrypto } }),
  runtimeOptions: (): Promise<RuntimeOptions> => request('get', '/runtime-options'),
  createUploadSession: () => request('post', '/browser-upload-sessions').then((r) => r.session_id),
  deleteUploadSession: (sessionId: string) =>
    request('delete', '/browser-upload-sessions/{session_id}', { path: session(sessionId) }),
  clearUploadArea: (sessionId: string, area: 'config' | 'dataset') =>
    request('delete', '/browser-upload-sessions/{session_id}/{area}', { path: { ...session(sessionId), area } }),
  getDatasetUpload: (sessionId: string): Promise<DatasetUploadResponse> =>
    request('get', '/browser-upload-sessions/{session_id}/dataset', { path: session(sessionId) }),
}

/** Where the report file of a task is downloaded; `encrypted` asks for the ".enc" file. */
export function reportDownloadUrl(taskId: string, encrypted: boolean): string {
  return routeUrl('/tasks/{task_id}/report/download', { ...task(taskId), query: { encrypted } })
}

/** A filter as query members: empty texts are left out so the server sees no filter for them. */
export function findingsQuery(filter: FindingsFilter) {
  const text = (v: string | undefined) => (v && v.trim() ? v.trim() : undefined)
  return {
    check: text(filter.check),
    severity: text(filter.severity),
    code: text(filter.code),
    q: text(filter.q),
    sort: filter.sort,
    order: filter.sort ? filter.order : undefined,
  } satisfies RouteQuery<'get', '/tasks/{task_id}/findings.csv'>
}

/** Where the whole filtered findings list is downloaded, as CSV or JSON lines. */
export function findingsExportUrl(taskId: string, format: 'csv' | 'jsonl', filter: FindingsFilter): string {
  const query = findingsQuery(filter)
  return format === 'csv'
    ? routeUrl('/tasks/{task_id}/findings.csv', { ...task(taskId), query })
    : routeUrl('/tasks/{task_id}/findings.jsonl', { ...task(taskId), query })
}

export function uploadConfig(sessionId: string, file: File, onProgress?: (sent: number) => void) {
  return putFile('/browser-upload-sessions/{session_id}/config', { path: session(sessionId), query: { filename: file.name } }, file, onProgress)
}

export function uploadDatasetFile(sessionId: string, relativePath: string, file: Blob, onProgress?: (sent: number) => void) {
  return putFile(
    '/browser-upload-sessions/{session_id}/dataset',
    { path: session(sessionId), query: { relative_path: relativePath } },
    file,
    onProgress,
  )
}
