// What the task page shows about a finished task, worked out from the API's module results, the
// final report and the manifest figures the server kept with the task: the five check cards, the
// findings rows and their filter, and the data behind the charts. No Vue here.
import type { Finding, FinalReport, FindingsPage, IssueDetail, ModuleResult, SectionKey, TaskInfo, TaskManifest, TaskTiming } from '../api/client'
import { formatDuration, formatRate, modalText, moduleStatusPasses, MODULE_STATUS_TEXT, phaseText } from './format'
import { findingCell } from './cells'

export interface CheckInfo {
  code: 'scale' | 'modality' | 'quality' | 'duplicate' | 'schema'
  section: SectionKey
  name: string
}

/** The five checks in the order the pipeline runs them. */
export const CHECKS: CheckInfo[] = [
  { code: 'scale', section: 'data_scale', name: '数据规模' },
  { code: 'modality', section: 'data_modal', name: '数据模态' },
  { code: 'quality', section: 'file_corruption', name: '文件质量' },
  { code: 'duplicate', section: 'data_duplication', name: '数据重复' },
  { code: 'schema', section: 'metadata_verify', name: '元数据' },
]

export function checkName(code: string | null | undefined): string {
  return CHECKS.find((c) => c.code === code)?.name ?? code ?? ''
}

/** Manifest figures the report lacks (the tolerances), as the task detail answers them. */
export interface ManifestFigures {
  datasetName?: string
  modalType?: string
  scaleMin?: number
  scaleMax?: number
  scaleUnit?: string
  corruptionTolerance?: number
  duplicationTolerance?: number
}

export interface Figure {
  label: string
  value: string
  /** The manifest bound the value is held against, in words. */
  bound?: string
  /** Whether the value keeps its bound, when both are known. */
  within?: boolean
}

/** A check's verdict on its card: "unknown" (the check could not decide) is neither pass nor fail. */
export type CardState = 'pass' | 'fail' | 'unknown' | 'absent'

export const CARD_STATE: Record<CardState, { text: string; tag: 'success' | 'danger' | 'warning' | 'info' }> = {
  pass: { text: '通过', tag: 'success' },
  fail: { text: '不通过', tag: 'danger' },
  unknown: { text: '结果未知', tag: 'warning' },
  absent: { text: '未运行', tag: 'info' },
}

export interface CheckCard {
  check: CheckInfo
  state: CardState
  statusText: string
  description: string
  message: string
  figures: Figure[]
  issueCount: number
}

type Metrics = Record<string, unknown>

function num(metrics: Metrics, key: string): number | null {
  const v = metrics[key]
  return typeof v === 'number' && Number.isFinite(v) ? v : null
}

function list(metrics: Metrics, key: string): string[] {
  const v = metrics[key]
  return Array.isArray(v) ? v.map(String) : []
}

function show(v: number | null): string {
  return v === null ? '—' : String(v)
}

function figuresOf(code: CheckInfo['code'], metrics: Metrics, manifest: ManifestFigures): Figure[] {
  switch (code) {
    case 'scale': {
      const size = num(metrics, 'total_size')
      const min = num(metrics, 'min') ?? manifest.scaleMin ?? null
      const max = num(metrics, 'max') ?? manifest.scaleMax ?? null
      const unit = (metrics.unit as string | undefined) ?? manifest.scaleUnit ?? ''
      return [
        {
          label: '数据总量',
          value: size === null ? '—' : `${size} ${unit}`,
          bound: min !== null && max !== null ? `申报范围 ${min} – ${max} ${unit}` : undefined,
          within: size !== null && min !== null && max !== null ? size >= min && size <= max : undefined,
        },
        { label: '文件数', value: show(num(metrics, 'file_count')) },
      ]
    }
    case 'modality': {
      const declared = (metrics.declared_modal_type as string | undefined) ?? manifest.modalType
      const detected = list(metrics, 'detected_modal_types')
      return [
        { label: '申报模态', value: modalText(declared) },
        { label: '检测到的模态', value: detected.length ? detected.map(modalText).join('、') : '—' },
        { label: '不一致文件', value: show(num(metrics, 'inconsistent_count')), bound: '应为 0', within: num(metrics, 'inconsistent_count') === null ? undefined : num(metrics, 'inconsistent_count') === 0 },
        { label: '格式不符', value: show(num(metrics, 'format_mismatch_count')) },
      ]
    }
    case 'quality': {
      const rate = num(metrics, 'corruption_rate')
      const tol = manifest.corruptionTolerance ?? null
      return [
        {
          label: '损坏率',
          value: formatRate(rate),
          bound: tol === null ? undefined : `容差 ${formatRate(tol)}`,
          within: rate === null || tol === null ? undefined : rate <= tol,
        },
        { label: '已检查文件', value: show(num(metrics, 'checked')) },
        { label: '损坏文件', value: show(num(metrics, 'corrupted_files')) },
        { label: '无法确认', value: show(num(metrics, 'unknown_files')) },
      ]
    }
    case 'duplicate': {
      const rate = num(metrics, 'duplication_rate')
      const tol = manifest.duplicationTolerance ?? null
      return [
        {
          label: '重复率',
          value: formatRate(rate),
          bound: tol === null ? undefined : `容差 ${formatRate(tol)}`,
          within: rate === null || tol === null ? undefined : rate <= tol,
        },
        { label: '重复文件', value: `${show(num(metrics, 'duplicated_files'))} / ${show(num(metrics, 'total_files'))}` },
        { label: '最大重复组', value: show(num(metrics, 'max_duplicate_cluster')) },
      ]
    }
    case 'schema': {
      return [
        { label: '已校验记录', value: show(num(metrics, 'checked_records')) },
        { label: '不一致文件', value: show(num(metrics, 'mismatch_file_count')), bound: '应为 0', within: num(metrics, 'mismatch_file_count') === null ? undefined : num(metrics, 'mismatch_file_count') === 0 },
      ]
    }
  }
}

/** The first result per check code counts, as in the report. */
export function moduleByCode(modules: ModuleResult[]): Map<string, ModuleResult> {
  const map = new Map<string, ModuleResult>()
  for (const m of modules) if (!map.has(m.check_code)) map.set(m.check_code, m)
  return map
}

/**
 * One card per check. A check with a result shows its verdict and figures; one without a result
 * (the report counts it as not passing) is "absent": it shows the report's words when there are any.
 */
export function checkCards(modules: ModuleResult[], report: FinalReport | null, manifest: ManifestFigures = {}): CheckCard[] {
  const byCode = moduleByCode(modules)
  return CHECKS.map((check) => {
    const module = byCode.get(check.code)
    const section = report?.metric_details?.[check.section]
    const metrics = (module?.metrics ?? {}) as Metrics
    const passes = section ? section.verify_pass : module ? moduleStatusPasses(module.status) : false
    return {
      check,
      state: !module ? 'absent' : module.status === 'unknown' ? 'unknown' : passes ? 'pass' : 'fail',
      statusText: module ? (MODULE_STATUS_TEXT[module.status] ?? module.status) : '未运行',
      description: section?.verify_desc ?? '',
      message: module?.message ?? '',
      figures: module ? figuresOf(check.code, metrics, manifest) : [],
      issueCount: module?.issues?.length ?? 0,
    }
  })
}

export interface FindingRow {
  check: ModuleResult['check_code']
  checkName: string
  severity: IssueDetail['severity']
  issueCode: string
  detail: string
  filePath: string
  fieldPath: string
}

export function findingRows(modules: ModuleResult[]): FindingRow[] {
  const rows: FindingRow[] = []
  for (const m of modules) {
    for (const issue of (m.issues ?? []) as IssueDetail[]) {
      rows.push({
        check: m.check_code,
        checkName: checkName(m.check_code),
        severity: issue.severity,
        issueCode: issue.issue_code,
        detail: issue.detail,
        filePath: issue.file_path ?? '',
        fieldPath: issue.field_path ?? '',
      })
    }
  }
  return rows
}

export interface FindingFilter {
  check?: string
  severity?: string
  text?: string
}

/** Rows of one check and severity whose file, field, code or detail contains the text (any case). */
export function filterFindings(rows: FindingRow[], filter: FindingFilter): FindingRow[] {
  const needle = filter.text?.trim().toLowerCase() ?? ''
  return rows.filter(
    (r) =>
      (!filter.check || r.check === filter.check) &&
      (!filter.severity || r.severity === filter.severity) &&
      (!needle ||
        [r.filePath, r.fieldPath, r.issueCode, r.detail].some((v) => v.toLowerCase().includes(needle))),
  )
}

/**
 * Rows as tab-separated text with a header line, for the clipboard: each cell with its control
 * characters escaped (so no tab or line break splits it) and a would-be formula quoted.
 */
export function findingsAsText(rows: FindingRow[]): string {
  const lines = ['检测项\t级别\t代码\t文件\t字段\t说明']
  for (const r of rows) {
    lines.push([r.checkName, r.severity, r.issueCode, r.filePath, r.fieldPath, r.detail].map(findingCell).join('\t'))
  }
  return lines.join('\n')
}

export interface RateBar {
  name: string
  rate: number
  tolerance: number | null
}

/** Corruption and duplication rates with their tolerances, for the checks that reported a rate. */
export function rateBars(modules: ModuleResult[], manifest: ManifestFigures): RateBar[] {
  const byCode = moduleByCode(modules)
  const bars: RateBar[] = []
  const quality = num((byCode.get('quality')?.metrics ?? {}) as Metrics, 'corruption_rate')
  if (quality !== null) bars.push({ name: '损坏率', rate: quality, tolerance: manifest.corruptionTolerance ?? null })
  const dup = num((byCode.get('duplicate')?.metrics ?? {}) as Metrics, 'duplication_rate')
  if (dup !== null) bars.push({ name: '重复率', rate: dup, tolerance: manifest.duplicationTolerance ?? null })
  return bars
}

export interface Slice {
  name: string
  value: number
}

/**
 * The mix of modalities among the checked files (quality counts), or, without quality counts,
 * the modalities the modality check detected (one slice each).
 */
export function modalityMix(modules: ModuleResult[]): Slice[] {
  const byCode = moduleByCode(modules)
  const q = (byCode.get('quality')?.metrics ?? {}) as Metrics
  const counted: Slice[] = [
    { name: modalText('text'), value: num(q, 'checked_text_files') ?? 0 },
    { name: modalText('image'), value: num(q, 'checked_image_files') ?? 0 },
    { name: modalText('audio'), value: num(q, 'checked_audio_files') ?? 0 },
    { name: modalText('video'), value: num(q, 'checked_video_files') ?? 0 },
    { name: '其他', value: num(q, 'skipped_unsupported_files') ?? 0 },
  ].filter((s) => s.value > 0)
  if (counted.length > 0) return counted
  const detected = list((byCode.get('modality')?.metrics ?? {}) as Metrics, 'detected_modal_types')
  return detected.map((m) => ({ name: modalText(m), value: 1 }))
}

/** The file a finding names: a record path ("a.jsonl:100", "b.json#2") without its record part. */
export function recordFile(path: string): string {
  return path.replace(/[:#]\d+$/, '')
}

/** Lower-case suffix of the file a path names (".jsonl"), or "（无后缀）". */
export function suffixOf(path: string): string {
  const name = recordFile(path).split(/[\\/]/).pop() ?? ''
  const dot = name.lastIndexOf('.')
  return dot > 0 ? name.slice(dot).toLowerCase() : '（无后缀）'
}

/** The suffixes of the distinct files named in findings, most frequent first (the rest folded). */
export function suffixMix(modules: ModuleResult[], maxSlices = 8): Slice[] {
  const files = new Set<string>()
  for (const m of modules) for (const i of m.issues ?? []) if (i.file_path) files.add(recordFile(i.file_path))
  const counts = new Map<string, number>()
  for (const f of files) counts.set(suffixOf(f), (counts.get(suffixOf(f)) ?? 0) + 1)
  const sorted = [...counts.entries()].map(([name, value]) => ({ name, value })).sort((a, b) => b.value - a.value || a.name.localeCompare(b.name))
  if (sorted.length <= maxSlices) return sorted
  const rest = sorted.slice(maxSlices - 1).reduce((sum, s) => sum + s.value, 0)
  return [...sorted.slice(0, maxSlices - 1), { name: '其他', value: rest }]
}

export interface ScaleFigure {
  value: number
  min: number
  max: number
  unit: string
}

export function scaleFigure(modules: ModuleResult[], manifest: ManifestFigures): ScaleFigure | null {
  const m = (moduleByCode(modules).get('scale')?.metrics ?? {}) as Metrics
  const value = num(m, 'total_size')
  const min = num(m, 'min') ?? manifest.scaleMin ?? null
  const max = num(m, 'max') ?? manifest.scaleMax ?? null
  if (value === null || min === null || max === null) return null
  return { value, min, max, unit: (m.unit as string | undefined) ?? manifest.scaleUnit ?? '' }
}

export interface StageProgress {
  /** What the task does now, in words. */
  label: string
  completed: number | null
  total: number | null
  percent: number | null
}

function progressDoc(text: string): Record<string, unknown> | null {
  try {
    const doc = JSON.parse(text)
    return doc && typeof doc === 'object' ? (doc as Record<string, unknown>) : null
  } catch {
    return null
  }
}

/**
 * What a running task does when its status names no current check (between checks, during the
 * inspections and the dataset hash, or when the event log is newer than the status): read from
 * the newest event.
 */
export function stageProgress(events: { event_type: string; event_message: string }[]): StageProgress | null {
  const last = events.at(-1)
  if (!last) return null
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null)
  const counts = (doc: Record<string, unknown>) => ({ completed: n(doc.completed), total: n(doc.total), percent: n(doc.percent) })
  switch (last.event_type) {
    case 'task_progress': {
      const doc = progressDoc(last.event_message)
      if (!doc || typeof doc.phase !== 'string') return null
      return { label: phaseText(doc.phase), ...counts(doc) }
    }
    case 'module_started':
    case 'module_progress': {
      const doc = progressDoc(last.event_message)
      if (!doc || typeof doc.check_code !== 'string') return null
      return { label: `${checkName(doc.check_code)}检测`, ...counts(doc) }
    }
    case 'module_finished':
      return { label: '检测项已完成，准备下一项', completed: null, total: null, percent: null }
    case 'scanned':
      return { label: '文件扫描完成', completed: null, total: null, percent: null }
    case 'task_started':
      return { label: '扫描数据集文件', completed: null, total: null, percent: null }
    default:
      return null
  }
}

const PROGRESS_EVENTS = new Set(['module_progress', 'task_progress'])

/** Newest first, at most `limit`; progress events only when asked for. */
export function timelineEvents<T extends { event_type: string }>(events: T[], withProgress: boolean, limit = 40): T[] {
  const kept = withProgress ? events : events.filter((e) => !PROGRESS_EVENTS.has(e.event_type))
  return kept.slice(-limit).reverse()
}

/** Whether the task produced an encrypted report, read from its events. */
export function hasEncryptedReport(events: { event_type: string }[]): boolean {
  return events.some((e) => e.event_type === 'report_encrypted')
}

/**
 * The manifest figures of a task: those the server kept with the task (the same whether the page
 * watched the run or was opened later); before the run has loaded the manifest, only the dataset
 * name the task row has.
 */
export function taskFigures(manifest: TaskManifest | null | undefined, info: TaskInfo | null | undefined): ManifestFigures {
  if (!manifest) return { datasetName: info?.dataset_name ?? undefined }
  return {
    datasetName: manifest.dataset_name,
    modalType: manifest.modal_type,
    scaleMin: manifest.data_scale?.min,
    scaleMax: manifest.data_scale?.max,
    scaleUnit: manifest.data_scale_unit,
    corruptionTolerance: manifest.file_corruption_tolerance,
    duplicationTolerance: manifest.data_duplication_tolerance,
  }
}

/** The page title: the dataset's name, else its id, else a plain word. */
export function taskTitle(figures: ManifestFigures, info: TaskInfo | null | undefined, report: FinalReport | null | undefined): string {
  return figures.datasetName || info?.dataset_name || info?.dataset_id || report?.dataset_id || '检测任务'
}

/**
 * The note under the findings table when the report lists fewer findings than the task has, or
 * null when the report holds them all.
 */
export function reportShortfallText(page: Pick<FindingsPage, 'all_total' | 'report_issue_count'> | null): string | null {
  if (!page || page.report_issue_count >= page.all_total) return null
  const n = page.report_issue_count.toLocaleString('en-US')
  const m = page.all_total.toLocaleString('en-US')
  return `报告仅列出前 ${n} 条，全部 ${m} 条见此表或导出。`
}

/** A task's findings from its stored issue rows, for tasks run before the full list was kept. */
export function findingsFromIssues(modules: ModuleResult[]): Finding[] {
  return findingRows(modules).map((r, i) => ({
    seq: i + 1,
    check_code: r.check,
    severity: r.severity,
    issue_code: r.issueCode,
    detail: r.detail,
    file_path: r.filePath || null,
    field_path: r.fieldPath || null,
    group_key: null,
    related_paths: [],
  }))
}

/** Findings as the clipboard's tab-separated rows (see findingsAsText). */
export function findingsText(findings: Finding[]): string {
  return findingsAsText(
    findings.map((f) => ({
      check: f.check_code,
      checkName: checkName(f.check_code),
      severity: f.severity,
      issueCode: f.issue_code,
      detail: f.detail,
      filePath: f.file_path ?? '',
      fieldPath: f.field_path ?? '',
    })),
  )
}

/** What a task's current phase is called: a check's name, else the stage's words. */
export function phaseLabel(phase: string | null | undefined): string {
  if (!phase) return ''
  return CHECKS.some((c) => c.code === phase) ? checkName(phase) : phaseText(phase)
}

function seconds(s: number | null | undefined): string | null {
  return s == null || !Number.isFinite(s) || s < 0 ? null : formatDuration(s * 1000)
}

function rateText(r: number): string {
  if (r >= 100) return String(Math.round(r))
  if (r >= 10) return r.toFixed(1)
  return String(Number(r.toPrecision(2)))
}

export interface TimingLine {
  label: string
  value: string
}

/** The timing of a running task in words: elapsed, the phase with its time and counts, rate and time left. */
export function timingLines(timing: TaskTiming | null | undefined): TimingLine[] {
  if (!timing) return []
  const lines: TimingLine[] = []
  const elapsed = seconds(timing.elapsed_seconds)
  if (elapsed) lines.push({ label: '已用时', value: elapsed })
  if (timing.phase) {
    const phaseTime = seconds(timing.phase_elapsed_seconds)
    lines.push({ label: '当前阶段', value: phaseTime ? `${phaseLabel(timing.phase)}（${phaseTime}）` : phaseLabel(timing.phase) })
  }
  if (timing.completed != null && timing.total != null && timing.total > 0) {
    lines.push({ label: '进度', value: `${timing.completed.toLocaleString('en-US')} / ${timing.total.toLocaleString('en-US')}` })
  }
  if (timing.rate_per_second != null && Number.isFinite(timing.rate_per_second) && timing.rate_per_second > 0) {
    lines.push({ label: '速度', value: `${rateText(timing.rate_per_second)} 项/秒` })
  }
  const eta = seconds(timing.eta_seconds)
  if (eta) lines.push({ label: '预计剩余', value: eta })
  return lines
}

function verdictWord(pass: boolean | null, status: string | null): string {
  if (status === 'unknown') return CARD_STATE.unknown.text
  return pass === true ? '通过' : pass === false ? '不通过' : '无结果'
}

/** A check's verdict from the earlier run to this one in words: "不通过 → 通过", "仍为通过". */
export function verdictChange(c: { verify_pass: boolean | null; base_verify_pass: boolean | null; status: string | null; base_status: string | null }): string {
  const before = verdictWord(c.base_verify_pass, c.base_status)
  const now = verdictWord(c.verify_pass, c.status)
  return before === now ? `仍为${now}` : `${before} → ${now}`
}
