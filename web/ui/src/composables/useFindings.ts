// The findings table of a task over the server's full list: filter, sort and page are kept here
// and every change asks the server for that one page (an answer overtaken by a newer request is
// dropped). A task run before the full list was kept has only its stored issue rows; those are
// filtered and paged here instead.
import { computed, onScopeDispose, reactive, ref, shallowRef, watch, type Ref } from 'vue'
import {
  api,
  describeError,
  findingsExportUrl,
  type Finding,
  type FindingSort,
  type FindingsFilter,
  type FindingsPage,
  type FindingsSummary,
  type ModuleResult,
} from '../api/client'
import { filterFindings, findingRows, findingsFromIssues } from '../lib/report'

export const FINDINGS_PAGE_SIZES = [20, 50, 100, 200]

export interface FindingsFilterState {
  check: string
  severity: string
  code: string
  q: string
}

export interface FindingsSortState {
  prop: FindingSort
  order: 'asc' | 'desc'
}

/** The filter and order of a request: empty fields are no filter, no sort is the list's own order. */
export function requestFilter(filter: FindingsFilterState, sort: FindingsSortState | null): FindingsFilter {
  return { ...filter, sort: sort?.prop, order: sort?.order }
}

/** The page of the stored issue rows that a filter keeps (tasks without a full findings list). */
export function legacyPage(modules: ModuleResult[], filter: FindingsFilterState, page: number, size: number): { total: number; items: Finding[] } {
  const rows = findingRows(modules)
  const kept = new Set(filterFindings(rows, { check: filter.check, severity: filter.severity, text: filter.q }))
  const code = filter.code.trim()
  const items = findingsFromIssues(modules).filter((_, i) => kept.has(rows[i]) && (!code || rows[i].issueCode === code))
  return { total: items.length, items: items.slice((page - 1) * size, page * size) }
}

export interface UseFindingsOptions {
  /** The stored issue rows, for a task without a full findings list. */
  modules?: () => ModuleResult[]
  /** How long typing in the text filter waits before asking. */
  debounceMs?: number
}

export function useFindings(id: Ref<string>, enabled: Ref<boolean>, options: UseFindingsOptions = {}) {
  const filter = reactive<FindingsFilterState>({ check: '', severity: '', code: '', q: '' })
  const sort = ref<FindingsSortState | null>(null)
  const page = ref(1)
  const pageSize = ref(50)
  const answer = shallowRef<FindingsPage | null>(null)
  const loading = ref(false)
  const error = ref('')

  let sequence = 0
  let controller: AbortController | null = null
  let timer: ReturnType<typeof setTimeout> | null = null

  /** The task keeps no full list (run before it was kept) but has stored issue rows. */
  const legacy = computed(() => !!answer.value && answer.value.all_total === 0 && answer.value.report_issue_count > 0)
  const legacyRows = computed(() => (legacy.value ? legacyPage(options.modules?.() ?? [], filter, page.value, pageSize.value) : null))
  const items = computed<Finding[]>(() => legacyRows.value?.items ?? answer.value?.items ?? [])
  const total = computed(() => legacyRows.value?.total ?? answer.value?.total ?? 0)
  const allTotal = computed(() => (legacy.value ? (answer.value?.report_issue_count ?? 0) : (answer.value?.all_total ?? 0)))

  async function load() {
    // A task without a full list is filtered and paged here.
    if (!enabled.value || legacy.value) return
    const mine = ++sequence
    controller?.abort()
    controller = new AbortController()
    loading.value = true
    try {
      const next = await api.listFindings(
        id.value,
        requestFilter(filter, sort.value),
        pageSize.value,
        (page.value - 1) * pageSize.value,
        controller.signal,
      )
      if (mine !== sequence) return
      answer.value = next
      error.value = ''
      // A page past the end (the filter shrank the list) falls back to the last page.
      const last = Math.max(1, Math.ceil(next.total / pageSize.value))
      if (!legacy.value && page.value > last) page.value = last
    } catch (err) {
      if (mine !== sequence || (err as { name?: string })?.name === 'AbortError') return
      error.value = describeError(err)
    } finally {
      if (mine === sequence) loading.value = false
    }
  }

  function clearTimer() {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  function reloadSoon(ms: number) {
    clearTimer()
    if (ms <= 0) void load()
    else timer = setTimeout(() => void load(), ms)
  }

  // A new filter or order starts at the first page (asked once, not once more for the page
  // change); typing waits for a pause.
  let resetting = false
  function restart(ms: number) {
    resetting = true
    page.value = 1
    resetting = false
    reloadSoon(ms)
  }
  watch(
    () => [filter.check, filter.severity, filter.code, sort.value?.prop, sort.value?.order, pageSize.value],
    () => restart(0),
  )
  watch(
    () => filter.q,
    () => restart(options.debounceMs ?? 300),
  )
  watch(page, () => resetting || reloadSoon(0), { flush: 'sync' })
  watch(
    [id, enabled],
    () => {
      answer.value = null
      reloadSoon(0)
    },
    { immediate: true },
  )
  onScopeDispose(() => {
    clearTimer()
    sequence++
    controller?.abort()
  })

  /** Shows one check's findings of one code (from the summary), from the first page. */
  function show(next: Partial<FindingsFilterState>) {
    Object.assign(filter, { check: '', severity: '', code: '', q: '' }, next)
  }

  const exportUrl = (format: 'csv' | 'jsonl') => findingsExportUrl(id.value, format, requestFilter(filter, sort.value))

  return { filter, sort, page, pageSize, answer, items, total, allTotal, legacy, loading, error, load, show, exportUrl }
}

/** The task's findings in groups (per check and code/field, duplicate groups), read once per task. */
export function useFindingsSummary(id: Ref<string>, enabled: Ref<boolean>) {
  const summary = shallowRef<FindingsSummary | null>(null)
  const error = ref('')
  let sequence = 0

  async function load() {
    const mine = ++sequence
    summary.value = null
    error.value = ''
    if (!enabled.value) return
    try {
      const answer = await api.getFindingsSummary(id.value)
      if (mine === sequence) summary.value = answer
    } catch (err) {
      if (mine === sequence) error.value = describeError(err)
    }
  }

  /** Findings per check, for the check cards. */
  const totals = computed(() => (summary.value ? Object.fromEntries(summary.value.checks.map((c) => [c.check_code, c.total])) : null))

  watch([id, enabled], load, { immediate: true })
  onScopeDispose(() => sequence++)
  return { summary, totals, error, reload: load }
}
