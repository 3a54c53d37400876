// @vitest-environment node
// The task page's composables against a small loopback HTTP server that answers like `corvane serve`:
// the findings table's paging, sorting, filtering and stale answers; the actions; the polling of a
// task from running to finished.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { effectScope, ref, type EffectScope } from 'vue'
import type { Finding, ModuleResult } from '../../src/api/client'
import { useFindings } from '../../src/composables/useFindings'
import { useCompare, useTaskActions } from '../../src/composables/useTaskActions'
import { useTaskPolling } from '../../src/composables/useTaskPolling'

const CHECKS = ['quality', 'duplicate', 'schema'] as const
const SEVERITIES = ['info', 'warn', 'error'] as const
// 130 findings: more than the report keeps (60), in three checks.
const FINDINGS: Finding[] = Array.from({ length: 130 }, (_, i) => ({
  seq: i + 1,
  check_code: CHECKS[i % 3],
  severity: SEVERITIES[i % 3],
  issue_code: i % 3 === 2 ? 'enum_mismatch' : 'corrupt_file',
  detail: `detail ${i + 1}`,
  file_path: `dir/f${String(i + 1).padStart(3, '0')}.jsonl`,
  field_path: i % 3 === 2 ? 'label' : null,
  group_key: null,
  related_paths: [],
}))

let server: Server
let base = ''
const realFetch = globalThis.fetch
const seen: URL[] = []
// The status answers a polled task goes through, one per request (the last one repeats).
let statusScript: string[] = []

function findingsAnswer(taskId: string, q: URLSearchParams) {
  if (taskId === 'old') return { task_id: taskId, total: 0, all_total: 0, report_issue_count: 3, items: [] }
  let list = FINDINGS.filter(
    (f) =>
      (!q.get('check') || f.check_code === q.get('check')) &&
      (!q.get('severity') || f.severity === q.get('severity')) &&
      (!q.get('code') || f.issue_code === q.get('code')) &&
      (!q.get('q') || [f.file_path, f.field_path, f.detail].some((v) => v?.includes(q.get('q')!))),
  )
  const key = (q.get('sort') ?? 'seq') as keyof Finding
  const dir = q.get('order') === 'desc' ? -1 : 1
  list = [...list].sort((a, b) => (String(a[key]).localeCompare(String(b[key]), undefined, { numeric: true }) || a.seq - b.seq) * dir)
  const limit = Number(q.get('limit') ?? 50)
  const offset = Number(q.get('offset') ?? 0)
  return { task_id: taskId, total: list.length, all_total: FINDINGS.length, report_issue_count: 60, items: list.slice(offset, offset + limit) }
}

beforeAll(async () => {
  server = createServer((req, res) => {
    const url = new URL(req.url!, 'http://x')
    seen.push(url)
    const send = (status: number, value: unknown, delay = 0) =>
      setTimeout(() => {
        res.writeHead(status, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify(value))
      }, delay)
    const m = url.pathname.match(/^\/api\/v1\/checkers\/tasks\/([^/]+)(\/.*)?$/)
    if (!m) return send(404, { detail: 'not found' })
    const [, id, rest = ''] = m
    const method = req.method
    if (rest === '/findings') return send(200, findingsAnswer(id, url.searchParams), url.searchParams.get('severity') === 'error' ? 300 : 0)
    if (rest === '/cancel' && method === 'POST') return id === 'done' ? send(409, { detail: 'task already finished' }) : send(200, { task_id: id, status: 'running' })
    if (rest === '' && method === 'DELETE') return id === 'busy' ? send(409, { detail: 'task is still active' }) : send(200, { task_id: id, deleted: true })
    if (rest === '/recheck' && method === 'POST') return send(200, { task_id: 'new-task', status: 'pending' })
    if (rest === '/compare') {
      if (id === 'first') return send(404, { detail: 'no earlier task on this dataset' })
      return send(200, { task_id: id, base_task_id: url.searchParams.get('with') ?? 'previous', checks: [] })
    }
    if (rest === '/status') {
      const status = statusScript.length > 1 ? statusScript.shift()! : statusScript[0]
      const running = status === 'running'
      return send(200, {
        task: { task_id: id, status, progress: running ? 40 : 100, summary: '', current_module: null, completed_module_count: running ? 2 : 5 },
        timing: { elapsed_seconds: running ? 12 : null, phase: running ? 'quality' : null, phase_elapsed_seconds: null, completed: null, total: null, rate_per_second: null, eta_seconds: null },
      })
    }
    if (rest === '' && method === 'GET') {
      const loaded = statusScript[0] !== 'running' || seen.filter((u) => u.pathname.endsWith('/status')).length > 1
      return send(200, {
        task: { task_id: id, status: statusScript[0], progress: 100, summary: '', modules: [], current_module: null, warnings: [] },
        info: { dataset_id: 'DS-1', dataset_name: '语料', dataset_path: '/d', config_path: '/m.json', use_crypto: false, created_at: '2026-01-01T00:00:00', started_at: null, finished_at: null },
        manifest: loaded ? { dataset_name: '语料', dataset_id: 'DS-1', modal_type: 'text', data_scale: { min: 1, max: 2 }, data_scale_unit: 'MB', file_corruption_tolerance: 0.01, data_duplication_tolerance: 0.05 } : null,
      })
    }
    if (rest === '/events') return send(200, { task_id: id, events: [{ event_type: 'task_started', event_message: '', progress_after: 1, created_at: '2026-01-01T00:00:00' }] })
    if (rest === '/report') return send(200, { dataset_id: 'DS-1', overall_verify_pass: true })
    return send(404, { detail: 'not found' })
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
  vi.stubGlobal('fetch', (url: string, init?: RequestInit) => realFetch(base + url, init))
})

afterAll(async () => {
  vi.unstubAllGlobals()
  await new Promise((r) => server.close(r))
})

let scope: EffectScope | null = null
afterEach(() => {
  scope?.stop()
  scope = null
  seen.length = 0
})

function inScope<T>(make: () => T): T {
  scope = effectScope()
  return scope.run(make)!
}

const findingRequests = () => seen.filter((u) => u.pathname.endsWith('/findings')).map((u) => Object.fromEntries(u.searchParams))

describe('the findings table', () => {
  it('asks for one page at a time and starts again at the first page on a new order or filter', async () => {
    const f = inScope(() => useFindings(ref('t1'), ref(true)))
    await vi.waitFor(() => expect(f.items.value).toHaveLength(50))
    expect([f.total.value, f.allTotal.value, f.answer.value?.report_issue_count]).toEqual([130, 130, 60])

    f.page.value = 3
    await vi.waitFor(() => expect(f.items.value.map((x) => x.seq)).toEqual(FINDINGS.slice(100).map((x) => x.seq)))

    f.sort.value = { prop: 'file_path', order: 'desc' }
    await vi.waitFor(() => expect(f.items.value[0]?.file_path).toBe('dir/f130.jsonl'))
    expect(f.page.value).toBe(1)

    f.filter.check = 'schema'
    await vi.waitFor(() => expect(f.total.value).toBe(43))
    expect(f.items.value.every((x) => x.check_code === 'schema')).toBe(true)
    expect(findingRequests()).toEqual([
      { limit: '50', offset: '0' },
      { limit: '50', offset: '100' },
      { sort: 'file_path', order: 'desc', limit: '50', offset: '0' },
      { check: 'schema', sort: 'file_path', order: 'desc', limit: '50', offset: '0' },
    ])
    expect(f.exportUrl('csv')).toBe('/api/v1/checkers/tasks/t1/findings.csv?check=schema&sort=file_path&order=desc')
    expect(f.exportUrl('jsonl')).toBe('/api/v1/checkers/tasks/t1/findings.jsonl?check=schema&sort=file_path&order=desc')
  })

  it('waits for a pause in typing and keeps the newest answer when an older one comes late', async () => {
    const f = inScope(() => useFindings(ref('t1'), ref(true), { debounceMs: 100 }))
    await vi.waitFor(() => expect(f.answer.value).not.toBeNull())
    for (const text of ['f', 'f0', 'f01']) f.filter.q = text
    await vi.waitFor(() => expect(f.total.value).toBe(10))
    expect(findingRequests().slice(1).map((q) => q.q)).toEqual(['f01'])

    // The "error" page answers slowly; the "warn" page asked after it must win.
    f.filter.q = ''
    f.filter.severity = 'error'
    await new Promise((r) => setTimeout(r, 20))
    f.filter.severity = 'warn'
    await vi.waitFor(() => expect(f.items.value[0]?.severity).toBe('warn'))
    await new Promise((r) => setTimeout(r, 400))
    expect(f.items.value.every((x) => x.severity === 'warn')).toBe(true)
    expect(f.loading.value).toBe(false)
  })

  it('shows the stored issue rows of a task that keeps no full list, filtered here', async () => {
    const modules = [
      { check_code: 'quality', status: 'abnormal', message: '', metrics: {}, issues: [
        { severity: 'error', issue_code: 'corrupt_file', detail: 'bad', file_path: 'a.png', field_path: null },
        { severity: 'warn', issue_code: 'unknown_format', detail: 'odd', file_path: 'b.png', field_path: null },
      ] },
      { check_code: 'schema', status: 'abnormal', message: '', metrics: {}, issues: [
        { severity: 'error', issue_code: 'missing_required', detail: 'x', file_path: 'c.json', field_path: 'id' },
      ] },
    ] as ModuleResult[]
    const f = inScope(() => useFindings(ref('old'), ref(true), { modules: () => modules }))
    await vi.waitFor(() => expect(f.legacy.value).toBe(true))
    expect([f.total.value, f.allTotal.value]).toEqual([3, 3])
    f.filter.code = 'corrupt_file'
    await vi.waitFor(() => expect(f.items.value.map((x) => x.file_path)).toEqual(['a.png']))
    f.filter.code = ''
    f.filter.severity = 'error'
    await vi.waitFor(() => expect(f.items.value.map((x) => x.file_path)).toEqual(['a.png', 'c.json']))
  })
})

describe('the task actions', () => {
  it("answers success or keeps the server's words", async () => {
    const done = inScope(() => useTaskActions(ref('done')))
    expect(await done.cancel()).toBe(false)
    expect(done.error.value).toBe('task already finished')
    expect(await done.remove()).toBe(true)
    expect(await done.recheck()).toBe('new-task')
    const busy = useTaskActions(ref('busy'))
    expect(await busy.remove()).toBe(false)
    expect(busy.error.value).toBe('task is still active')
    expect(seen.map((u) => u.pathname.split('/').slice(-2).join('/'))).toEqual(['done/cancel', 'tasks/done', 'done/recheck', 'tasks/busy'])
  })

  it('compares with the previous run by default, or with a chosen one, and says when there is none', async () => {
    const c = inScope(() => useCompare(ref('t2')))
    await c.load()
    expect(c.result.value?.base_task_id).toBe('previous')
    await c.load('t0')
    expect(c.result.value?.base_task_id).toBe('t0')
    expect(seen.map((u) => u.search)).toEqual(['', '?with=t0'])
    const first = useCompare(ref('first'))
    await first.load()
    expect([first.result.value, first.error.value]).toEqual([null, 'no earlier task on this dataset'])
  })
})

describe('the polled task', () => {
  it('follows a running task with its timing, reads the manifest once loaded, and stops asking when it ended', async () => {
    statusScript = ['running', 'running', 'success']
    const t = inScope(() => useTaskPolling(ref('live')))
    await vi.waitFor(() => expect(t.timing.value?.elapsed_seconds).toBe(12))
    expect(t.active.value).toBe(true)
    await vi.waitFor(() => expect(t.report.value).not.toBeNull(), { timeout: 5000 })
    expect(t.finished.value).toBe(true)
    expect(t.detail.value?.manifest?.file_corruption_tolerance).toBe(0.01)
    expect(t.events.value).toHaveLength(1)
    const asked = seen.filter((u) => u.pathname.endsWith('/status')).length
    await new Promise((r) => setTimeout(r, 1200))
    expect(seen.filter((u) => u.pathname.endsWith('/status')).length).toBe(asked)
    expect(asked).toBe(3)
  })
})
