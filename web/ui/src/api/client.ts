// The REST client of the UI. Every call goes to the page's own origin (the server's loopback guard
// accepts exactly that), answers the parsed body, and fails with an ApiError whose `message` is
// the text to show the user: the server's own `detail` words, or a sentence for an unreachable server.
import type { components } from './schema'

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
export type RuntimeOptions = S['RuntimeOptions']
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

/** What the task detail answer tells beside the task: where it came from and its manifest's figures. */
export interface TaskInfo {
  dataset_id: string | null
  dataset_name: string | null
  dataset_path: string
  config_path: string
  use_crypto: boolean
  created_at: string
  started_at: string | null
  finished_at: string | null
}
/** The manifest figures of a task, once its run has loaded the manifest. */
export interface TaskManifest {
  dataset_name: string
  dataset_id: string
  modal_type: string
  data_scale: { min: number; max: number }
  data_scale_unit: string
  file_corruption_tolerance: number
  data_duplication_tolerance: number
}
export interface TaskDetail {
  task: TaskResult
  info: TaskInfo | null
  manifest: TaskManifest | null
}
/** How long a task has run and how fast its current phase goes. */
export interface TaskTiming {
  elapsed_seconds: number | null
  phase: string | null
  phase_elapsed_seconds: number | null
  completed: number | null
  total: number | null
  rate_per_second: number | null
  eta_seconds: number | null
}
export interface TaskStatusAnswer {
  task: TaskStatusInfo
  timing: TaskTiming | null
}

export type Severity = 'info' | 'warn' | 'error'
/** One finding of the full list (the report keeps only the first few of each check). */
export interface Finding {
  seq: number
  check_code: string
  severity: Severity | string
  issue_code: string
  detail: string
  file_path: string | null
  field_path: string | null
  group_key: string | null
  related_paths: string[]
}
export type FindingSort = 'seq' | 'file_path' | 'check_code' | 'severity' | 'issue_code'
/** The filter and order of a findings request; paging comes apart. */
export interface FindingsFilter {
  check?: string
  severity?: string
  code?: string
  q?: string
  sort?: FindingSort
  order?: 'asc' | 'desc'
}
export interface FindingsPage {
  task_id: string
  total: number
  all_total: number
  report_issue_count: number
  items: Finding[]
}
export interface FindingGroup {
  issue_code: string
  field_path: string | null
  count: number
  file_count: number
  examples: string[]
}
export interface CheckFindingSummary {
  check_code: string
  total: number
  groups: FindingGroup[]
}
export interface DuplicateGroup {
  group_key: string
  size: number
  members: string[]
}
export interface FindingsSummary {
  task_id: string
  checks: CheckFindingSummary[]
  duplicate_groups: DuplicateGroup[]
  duplicate_group_total: number
}
export interface CheckComparison {
  check_code: string
  status: string | null
  base_status: string | null
  verify_pass: boolean | null
  base_verify_pass: boolean | null
  fixed: number
  new: number
  still_failing: number
  fixed_examples: string[]
  new_examples: string[]
  still_failing_examples: string[]
}
export interface TaskComparison {
  task_id: string
  base_task_id: string
  checks: CheckComparison[]
}

export const API_BASE = '/api/v1/checkers'

export const UNREACHABLE_TEXT = '无法连接到 Corvane 服务，请确认程序仍在运行后重试。'

export class ApiError extends Error {
  /** HTTP status, 0 when no answer came back. */
  readonly status: number
  /** The server's `detail` (text, or the list of a 422 answer), when there was one. */
  readonly detail: unknown

  constructor(status: number, message: string, detail?: unknown) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.detail = detail
  }

  get unreachable(): boolean {
    return this.status === 0
  }
}

function locText(loc: unknown): string {
  if (!Array.isArray(loc)) return String(loc ?? '')
  return loc.filter((part) => part !== 'body' && part !== 'query' && part !== 'path').join('.') || loc.join('.')
}

/** The words shown for a failed answer: `detail` as the server wrote it; a 422 list one entry per input. */
export function errorText(status: number, body: unknown): string {
  const detail = (body as { detail?: unknown } | null)?.detail
  if (Array.isArray(detail)) {
    const parts = detail.map((issue: ValidationIssue | unknown) => {
      const { loc, msg } = (issue ?? {}) as { loc?: unknown; msg?: unknown }
      const where = locText(loc)
      return where ? `${where}: ${String(msg ?? '')}` : String(msg ?? '')
    })
    return `请求参数有误（${status}）：${parts.join('；')}`
  }
  if (typeof detail === 'string' && detail) return detail
  if (status === 403) return '请求被服务拒绝（403）'
  return `服务返回错误（HTTP ${status}）`
}

async function readBody(res: Response): Promise<unknown> {
  const text = await res.text()
  if (!text) return null
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

export interface RequestOptions {
  query?: Record<string, string | number | boolean | null | undefined>
  body?: unknown
  signal?: AbortSignal
}

export function buildUrl(path: string, query?: RequestOptions['query']): string {
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value !== undefined && value !== null) params.set(key, String(value))
  }
  const qs = params.toString()
  return `${API_BASE}${path}${qs ? `?${qs}` : ''}`
}

export async function request<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  const init: RequestInit = { method, signal: options.signal, headers: { Accept: 'application/json' } }
  if (options.body !== undefined) {
    init.body = JSON.stringify(options.body)
    init.headers = { ...init.headers, 'Content-Type': 'application/json' }
  }
  let res: Response
  try {
    res = await fetch(buildUrl(path, options.query), init)
  } catch (err) {
    if ((err as { name?: string })?.name === 'AbortError') throw err
    throw new ApiError(0, UNREACHABLE_TEXT)
  }
  const body = await readBody(res).catch(() => null)
  if (!res.ok) throw new ApiError(res.status, errorText(res.status, body), (body as { detail?: unknown })?.detail)
  return body as T
}

const enc = encodeURIComponent

/** The task list's filters; an empty or absent member does not filter. Dates as "2026-12-01". */
export interface TaskListFilter {
  q?: string
  status?: string
  verdict?: string
  created_from?: string
  created_to?: string
}

/** A task list row with the members a server of this version adds to it. */
export type TaskListRow = TaskListItem & { dataset_path?: string | null; verdict?: 'pass' | 'fail' | null }

export const api = {
  listTasks: (limit: number, offset: number, signal?: AbortSignal, filter: TaskListFilter = {}) => {
    const query: RequestOptions['query'] = { limit, offset }
    for (const [key, value] of Object.entries(filter)) {
      const text = typeof value === 'string' ? value.trim() : ''
      if (text) query[key] = text
    }
    return request<Omit<TaskListResponse, 'items'> & { items: TaskListRow[] }>('GET', '/tasks', { query, signal })
  },
  getTask: (id: string) => request<{ task: TaskResult }>('GET', `/tasks/${enc(id)}`).then((r) => r.task),
  getTaskStatus: (id: string, signal?: AbortSignal) =>
    request<{ task: TaskStatusInfo }>('GET', `/tasks/${enc(id)}/status`, { signal }).then((r) => r.task),
  getTaskEvents: (id: string) =>
    request<{ task_id: string; events: TaskEvent[] }>('GET', `/tasks/${enc(id)}/events`).then((r) => r.events),
  getReport: (id: string) => request<FinalReport>('GET', `/tasks/${enc(id)}/report`),
  /** The whole detail answer: the task with its results, where it came from and its manifest's figures. */
  getTaskDetail: (id: string) => request<TaskDetail>('GET', `/tasks/${enc(id)}`),
  /** The whole status answer: the task's state and the timing of its run. */
  getTaskProgress: (id: string, signal?: AbortSignal) =>
    request<TaskStatusAnswer>('GET', `/tasks/${enc(id)}/status`, { signal }),
  listFindings: (id: string, filter: FindingsFilter, limit: number, offset: number, signal?: AbortSignal) =>
    request<FindingsPage>('GET', `/tasks/${enc(id)}/findings`, { query: { ...findingsQuery(filter), limit, offset }, signal }),
  getFindingsSummary: (id: string) => request<FindingsSummary>('GET', `/tasks/${enc(id)}/findings/summary`),
  cancelTask: (id: string) => request<{ task_id: string; status: string }>('POST', `/tasks/${enc(id)}/cancel`),
  deleteTask: (id: string) => request<{ task_id: string; deleted: boolean }>('DELETE', `/tasks/${enc(id)}`),
  recheckTask: (id: string) => request<CreateTaskResponse>('POST', `/tasks/${enc(id)}/recheck`),
  /** The task against an earlier run; without `base` the server takes the previous successful run on the same dataset. */
  compareTasks: (id: string, base?: string | null) =>
    request<TaskComparison>('GET', `/tasks/${enc(id)}/compare`, { query: { with: base || undefined } }),
  createTask: (body: CreateTaskRequest) => request<CreateTaskResponse>('POST', '/tasks', { body }),
  configPreview: (path: string, useCrypto: boolean | null) =>
    request<PlatformConfig>('GET', '/config-preview', { query: { path, use_crypto: useCrypto } }),
  runtimeOptions: () => request<RuntimeOptions>('GET', '/runtime-options'),
  createUploadSession: () =>
    request<{ session_id: string }>('POST', '/browser-upload-sessions').then((r) => r.session_id),
  deleteUploadSession: (sessionId: string) => request<{ ok: boolean }>('DELETE', `/browser-upload-sessions/${enc(sessionId)}`),
  clearUploadArea: (sessionId: string, area: 'config' | 'dataset') =>
    request<{ ok: boolean }>('DELETE', `/browser-upload-sessions/${enc(sessionId)}/${area}`),
  getDatasetUpload: (sessionId: string) =>
    request<DatasetUploadResponse>('GET', `/browser-upload-sessions/${enc(sessionId)}/dataset`),
}

/** Where the report file of a task is downloaded; `encrypted` asks for the ".enc" file. */
export function reportDownloadUrl(taskId: string, encrypted: boolean): string {
  return buildUrl(`/tasks/${enc(taskId)}/report/download`, { encrypted })
}

/** A filter as query members: empty texts are left out so the server sees no filter for them. */
export function findingsQuery(filter: FindingsFilter): Record<string, string | undefined> {
  const text = (v: string | undefined) => (v && v.trim() ? v.trim() : undefined)
  return {
    check: text(filter.check),
    severity: text(filter.severity),
    code: text(filter.code),
    q: text(filter.q),
    sort: filter.sort,
    order: filter.sort ? filter.order : undefined,
  }
}

/** Where the whole filtered findings list is downloaded, as CSV or JSON lines. */
export function findingsExportUrl(taskId: string, format: 'csv' | 'jsonl', filter: FindingsFilter): string {
  return buildUrl(`/tasks/${enc(taskId)}/findings.${format}`, findingsQuery(filter))
}

export interface PutHandle<T> {
  promise: Promise<T>
  abort: () => void
}

/**
 * PUT of one file's raw bytes with upload progress (fetch reports none, so this uses XHR).
 * `onProgress` gets the bytes sent so far. An abort rejects with an ApiError of status -1.
 */
export function putFile<T>(
  path: string,
  query: RequestOptions['query'],
  file: Blob,
  onProgress?: (sent: number) => void,
): PutHandle<T> {
  const xhr = new XMLHttpRequest()
  const promise = new Promise<T>((resolve, reject) => {
    xhr.open('PUT', buildUrl(path, query))
    xhr.setRequestHeader('Content-Type', 'application/octet-stream')
    xhr.upload.onprogress = (event) => onProgress?.(event.loaded)
    xhr.onload = () => {
      let body: unknown = null
      try {
        body = xhr.responseText ? JSON.parse(xhr.responseText) : null
      } catch {
        body = xhr.responseText
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        onProgress?.(file.size)
        resolve(body as T)
      } else {
        reject(new ApiError(xhr.status, errorText(xhr.status, body), (body as { detail?: unknown })?.detail))
      }
    }
    xhr.onerror = () => reject(new ApiError(0, UNREACHABLE_TEXT))
    xhr.onabort = () => reject(new ApiError(-1, '上传已取消'))
    xhr.send(file)
  })
  return { promise, abort: () => xhr.abort() }
}

export function uploadConfig(sessionId: string, file: File, onProgress?: (sent: number) => void) {
  return putFile<ConfigUploadResponse>(
    `/browser-upload-sessions/${enc(sessionId)}/config`,
    { filename: file.name },
    file,
    onProgress,
  )
}

export function uploadDatasetFile(
  sessionId: string,
  relativePath: string,
  file: Blob,
  onProgress?: (sent: number) => void,
) {
  return putFile<DatasetFileUploadResponse>(
    `/browser-upload-sessions/${enc(sessionId)}/dataset`,
    { relative_path: relativePath },
    file,
    onProgress,
  )
}

/** The text to show for any failure caught in the UI. */
export function describeError(err: unknown): string {
  if (err instanceof ApiError) return err.message
  if (err instanceof Error && err.message) return `页面出错：${err.message}`
  return '页面出错，请重试。'
}
