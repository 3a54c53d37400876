// Display texts and number formats shared by the views. Pure functions, no Vue.

export type TaskStatus = 'pending' | 'running' | 'success' | 'failed'

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

/** A byte count in binary units, three significant digits at most: 0 B, 512 B, 1.5 KB, 20 GB. */
export function formatBytes(bytes: number | null | undefined): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes < 0) return '—'
  let value = bytes
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit += 1
  }
  if (unit === 0) return `${bytes} B`
  const digits = value >= 100 ? 0 : value >= 10 ? 1 : 2
  return `${Number(value.toFixed(digits))} ${UNITS[unit]}`
}

/** A duration in Chinese words, whole seconds: "不到 1 秒", "45 秒", "2 分 5 秒", "1 小时 0 分 3 秒". */
export function formatDuration(ms: number | null | undefined): string {
  if (ms == null || !Number.isFinite(ms) || ms < 0) return '—'
  const total = Math.floor(ms / 1000)
  if (total < 1) return '不到 1 秒'
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  if (h > 0) return `${h} 小时 ${m} 分 ${s} 秒`
  if (m > 0) return `${m} 分 ${s} 秒`
  return `${s} 秒`
}

/** A rate between 0 and 1 as a percentage with up to two decimals: 0.0123 → "1.23%". */
export function formatRate(rate: number | null | undefined): string {
  if (rate == null || !Number.isFinite(rate)) return '—'
  return `${Number((rate * 100).toFixed(2))}%`
}

/**
 * The server writes UTC times without a zone ("2026-01-02T03:04:05" or with six fraction digits);
 * they are read as UTC. Returns null for an absent or unreadable value.
 */
export function parseServerTime(text: string | null | undefined): Date | null {
  if (!text) return null
  const iso = /[zZ]|[+-]\d\d:?\d\d$/.test(text) ? text : `${text.replace(' ', 'T')}Z`
  const date = new Date(iso)
  return Number.isNaN(date.getTime()) ? null : date
}

function pad(n: number): string {
  return String(n).padStart(2, '0')
}

function utcText(d: Date): string {
  const ms = d.getUTCMilliseconds()
  return (
    `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}${ms ? `.${String(ms).padStart(3, '0')}` : ''}`
  )
}

/**
 * A day the viewer picked ("2026-03-10", local time) as the server's UTC time of its first or last
 * moment: "2026-03-09T16:00:00" and "2026-03-10T15:59:59.999" east of Greenwich by eight hours.
 * Null for a text that is no date.
 */
export function localDayBoundUtc(day: string, end: boolean): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day)
  if (!m) return null
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])]
  const start = new Date(y, mo - 1, d)
  if (start.getFullYear() !== y || start.getMonth() !== mo - 1 || start.getDate() !== d) return null
  return utcText(end ? new Date(new Date(y, mo - 1, d + 1).getTime() - 1) : start)
}

/** A server time in the viewer's local time: "2026-01-02 11:04:05". */
export function formatDateTime(text: string | null | undefined): string {
  const d = parseServerTime(text)
  if (!d) return '—'
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

/** How long a task ran: start to end, or start to `now` while it runs; null before it started. */
export function taskDurationMs(
  startedAt: string | null | undefined,
  finishedAt: string | null | undefined,
  now: number = Date.now(),
): number | null {
  const start = parseServerTime(startedAt)
  if (!start) return null
  const end = parseServerTime(finishedAt)
  return Math.max(0, (end ? end.getTime() : now) - start.getTime())
}

export const STATUS_TEXT: Record<TaskStatus, string> = {
  pending: '排队中',
  running: '检测中',
  success: '已完成',
  failed: '失败',
}

export function statusText(status: string): string {
  return STATUS_TEXT[status as TaskStatus] ?? status
}

export function statusTagType(status: string): 'info' | 'primary' | 'success' | 'danger' {
  switch (status) {
    case 'running':
      return 'primary'
    case 'success':
      return 'success'
    case 'failed':
      return 'danger'
    default:
      return 'info'
  }
}

export function isActiveStatus(status: string | null | undefined): boolean {
  return status === 'pending' || status === 'running'
}

/** The summaries the pipeline writes for a finished task. */
export const SUMMARY_PASS = '检测完成，结论：通过。'
export const SUMMARY_FAIL = '检测完成，结论：不通过（检测到异常）。'

export type Verdict = 'pass' | 'fail' | 'error' | null

/**
 * The verdict of a task: from the report's pass flag when it is known, else from the summary of a
 * successful task. A failed task has no verdict on the dataset ("error"); an active one has none yet.
 */
export function taskVerdict(status: string, summary: string, overallPass?: boolean | null): Verdict {
  if (status === 'failed') return 'error'
  if (status !== 'success') return null
  if (overallPass === true) return 'pass'
  if (overallPass === false) return 'fail'
  if (summary === SUMMARY_PASS) return 'pass'
  if (summary === SUMMARY_FAIL) return 'fail'
  return summary.includes('不通过') ? 'fail' : summary.includes('通过') ? 'pass' : null
}

export const VERDICT_TEXT: Record<Exclude<Verdict, null>, string> = {
  pass: '通过',
  fail: '不通过',
  error: '检测失败',
}

export function verdictText(verdict: Verdict): string {
  return verdict ? VERDICT_TEXT[verdict] : '—'
}

/** A task list row's verdict: a successful task whose verdict the server could not tell is "unknown". */
export type ListVerdict = 'pass' | 'fail' | 'unknown' | 'error' | null

export function listVerdict(row: { status: string; summary: string; verdict?: string | null }): ListVerdict {
  if (row.status === 'failed') return 'error'
  if (row.status !== 'success') return null
  if (row.verdict === 'pass' || row.verdict === 'fail') return row.verdict
  if (row.verdict === null) return 'unknown'
  // A server that does not send the verdict: read it from the summary.
  return taskVerdict(row.status, row.summary) ?? 'unknown'
}

export const LIST_VERDICT_TEXT: Record<Exclude<ListVerdict, null>, string> = {
  pass: '通过',
  fail: '不通过',
  unknown: '未知',
  error: '检测失败',
}

export function listVerdictTagType(verdict: ListVerdict): 'success' | 'warning' | 'danger' | 'info' {
  return verdict === 'pass' ? 'success' : verdict === 'fail' ? 'warning' : verdict === 'error' ? 'danger' : 'info'
}

export const MODULE_STATUS_TEXT: Record<string, string> = {
  normal: '正常',
  pass: '通过',
  skipped: '不适用',
  suspicious: '可疑',
  abnormal: '异常',
  unknown: '未知',
}

/** The statuses that count as passing in the final report. */
export function moduleStatusPasses(status: string | null | undefined): boolean {
  return status === 'normal' || status === 'pass' || status === 'skipped'
}

export const SEVERITY_TEXT: Record<string, string> = { info: '提示', warn: '警告', error: '错误' }

// The texts of stages and event types live with the other display texts of machine texts.
export { phaseText, eventText as eventTypeText } from './texts'

const DATA_TYPE_TEXT: Record<number, string> = {
  1: '字符串',
  2: '整数',
  3: '数值',
  4: '布尔',
  5: '对象',
  6: '数组',
}

export function dataTypeText(code: unknown): string {
  return typeof code === 'number' ? (DATA_TYPE_TEXT[code] ?? String(code)) : String(code ?? '—')
}

const MODAL_TEXT: Record<string, string> = {
  text: '文本',
  image: '图像',
  audio: '音频',
  video: '视频',
  '3d': '三维',
  timeseries: '时间序列',
  science: '科学数据',
  other: '其他',
  multimodal: '多模态',
}

export function modalText(modal: string | null | undefined): string {
  if (!modal) return '—'
  return MODAL_TEXT[modal.toLowerCase()] ?? modal
}
