// The task list's search and filters against a real `corvane serve` over rows written straight into
// its task store, the filters kept in the address across a reload, and the list and new-check pages
// at 800 px: no sideways scrolling and every table column in view.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import type { BrowserContext, Page } from 'playwright-core'
import { ARTIFACT_DIR, EXAMPLE_MANIFEST, launchBrowser, makeScratch, removeScratch, startServer, type Server } from './harness'

let scratch: string
let server: Server
let context: BrowserContext
let page: Page

const PASS = '检测完成，结论：通过。'
const FAIL = '检测完成，结论：不通过（检测到异常）。'

// name, id, path, status, summary, created (UTC)
const ROWS: [string, string, string, string, string, string][] = [
  ['海洋声学', 'DS-OCEAN-1', '/data/ocean/a', 'success', PASS, '2026-03-01 08:00:00'],
  ['城市影像', 'DS-CITY-2', '/data/city/b', 'success', FAIL, '2026-03-05 08:00:00'],
  ['城市语音', 'DS-CITY-3', '/mnt/voice/c', 'failed', 'task execution failed: boom', '2026-03-10 08:00:00'],
  ['旧版摘要', 'DS-ODD-4', '/data/odd/d', 'success', 'legacy summary', '2026-03-12 08:00:00'],
  ['排队数据', 'DS-WAIT-5', '/data/wait/e', 'pending', '', '2026-03-15 08:00:00'],
]

beforeAll(async () => {
  scratch = makeScratch()
  server = await startServer(scratch)
  const values = ROWS.map(
    ([name, id, path, status, summary, created], i) =>
      `('task-${i + 1}', '${id}', '${name}', '/m.json', '${path}', 0, '${status}', ${status === 'pending' ? 0 : 100}, '${summary}', '${created}', ` +
      (status === 'pending' ? 'NULL, NULL)' : `'${created}', datetime('${created}', '+30 seconds'))`),
  )
  execFileSync('sqlite3', [
    join(server.dataDir, 'checker.db'),
    `PRAGMA busy_timeout=5000;
     INSERT INTO checker_task (id, dataset_id, dataset_name, config_path, dataset_path, use_crypto, status, progress,
       summary, created_at, started_at, finished_at) VALUES ${values.join(', ')};`,
  ])
  context = await launchBrowser(scratch)
  page = await context.newPage()
})

afterAll(async () => {
  await context?.close()
  await server?.stop()
  if (scratch) removeScratch(scratch)
})

const byTest = (id: string) => page.locator(`[data-test="${id}"]`)

/** The task list as the API answers it for a query. */
async function apiTasks(query: string): Promise<{ items: { dataset_name: string; verdict?: string | null }[]; total: number }> {
  const res = await fetch(`${server.base}/api/v1/checkers/tasks?${query}`)
  expect(res.status).toBe(200)
  return res.json()
}

async function apiNames(query: string): Promise<string[]> {
  return (await apiTasks(query)).items.map((t) => t.dataset_name)
}
const field = (id: string) => page.locator(`input[data-test="${id}"], [data-test="${id}"] input`).first()

/** The dataset names in the table, in its order. */
async function listedNames(): Promise<string[]> {
  const rows = await byTest('task-table').locator('.el-table__body-wrapper .el-table__row').allInnerTexts()
  return rows.map((r) => ROWS.find(([name]) => r.includes(name))?.[0] ?? r)
}

async function expectListed(names: string[]) {
  await expect.poll(listedNames, { timeout: 10_000 }).toEqual(names)
}

async function pick(select: string, option: string) {
  await byTest(select).click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: option }).first().click()
}

describe('the task list', () => {
  it('shows every task newest first, with its dataset path and verdict', async () => {
    await page.goto(`${server.base}/tasks`)
    await expectListed(['排队数据', '旧版摘要', '城市语音', '城市影像', '海洋声学'])
    const rows = await byTest('task-table').locator('.el-table__body-wrapper .el-table__row').allInnerTexts()
    expect(rows[0]).toContain('/data/wait/e')
    expect(rows[4]).toContain('/data/ocean/a')
    const verdictOf = (i: number) => byTest('task-table').locator('.el-table__body-wrapper .el-table__row').nth(i).innerText()
    expect(await verdictOf(4)).toContain('通过')
    expect(await verdictOf(3)).toContain('不通过')
    expect(await verdictOf(2)).toContain('检测失败')
    // A finished task with a summary of its own: the tag says what the server's verdict is, and
    // "unknown" when the server has none.
    const odd = (await apiTasks('q=DS-ODD-4')).items[0]
    expect(await verdictOf(1)).toContain({ pass: '通过', fail: '不通过' }[odd.verdict as string] ?? '未知')
  })

  it.each([
    ['城市', ['城市语音', '城市影像']],
    ['/data/city', ['城市影像']],
    ['DS-OCEAN', ['海洋声学']],
    ['no-such-dataset', []],
  ])('finds "%s" in names, ids and paths, and keeps the search across a reload', async (q, names) => {
    await page.goto(`${server.base}/tasks`)
    await expectListed(['排队数据', '旧版摘要', '城市语音', '城市影像', '海洋声学'])
    await field('filter-q').fill(q)
    await expectListed(names)
    expect(new URL(page.url()).searchParams.get('q')).toBe(q)
    expect(await byTest('task-total').innerText()).toContain(String(names.length))
    await page.reload()
    await expectListed(names)
    expect(await field('filter-q').inputValue()).toBe(q)
  })

  it('filters by status, verdict and creation date, and clears the filters', async () => {
    await page.goto(`${server.base}/tasks`)
    await expectListed(['排队数据', '旧版摘要', '城市语音', '城市影像', '海洋声学'])
    await pick('filter-status', '失败')
    await expectListed(['城市语音'])
    expect(new URL(page.url()).searchParams.get('status')).toBe('failed')

    await pick('filter-status', '全部状态')
    await pick('filter-verdict', '不通过')
    const failing = await apiNames('verdict=fail')
    expect(failing).toContain('城市影像')
    expect(failing).not.toContain('海洋声学')
    await expectListed(failing)
    await pick('filter-verdict', '通过')
    await expectListed(['海洋声学'])

    // Dates from the address: both ends well clear of the rows' times, so the day boundary does not matter.
    await page.goto(`${server.base}/tasks?from=2026-03-04&to=2026-03-11`)
    await expectListed(['城市语音', '城市影像'])
    await page.goto(`${server.base}/tasks?from=2026-03-04&to=2026-03-11&q=${encodeURIComponent('城市')}&status=success`)
    await expectListed(['城市影像'])
    await byTest('filter-reset').click()
    await expectListed(['排队数据', '旧版摘要', '城市语音', '城市影像', '海洋声学'])
    expect(new URL(page.url()).search).toBe('')
  })

  it('starts again at the first page when a filter changes', async () => {
    await page.goto(`${server.base}/tasks?page=3&size=20`)
    await field('filter-q').fill('城市')
    await expectListed(['城市语音', '城市影像'])
    expect(new URL(page.url()).searchParams.get('page')).toBeNull()
  })
})

describe('at 800 px', () => {
  /** What scrolls sideways, and the table columns that lie outside the window. */
  function overflow(p: Page) {
    return p.evaluate(() => {
      const wide: string[] = []
      for (const el of [document.documentElement, document.body, ...document.querySelectorAll('main, .el-card, .el-table__body-wrapper .el-scrollbar__wrap, .el-table__header-wrapper')]) {
        if (el.scrollWidth > el.clientWidth + 1) wide.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} ${el.scrollWidth}>${el.clientWidth}`)
      }
      const hidden = [...document.querySelectorAll('.el-table__header-wrapper th')]
        .filter((th) => th.getBoundingClientRect().right > window.innerWidth + 1)
        .map((th) => th.textContent?.trim() ?? '')
      return { wide, hidden }
    })
  }

  it.each([
    ['the task list', '/tasks', 'task-table'],
    ['the new check page', '/new', 'start-check'],
  ])('%s has no sideways scroll and no column out of view', async (_name, path, ready) => {
    await page.setViewportSize({ width: 800, height: 600 })
    try {
      await page.goto(`${server.base}${path}`)
      await byTest(ready).waitFor()
      if (path === '/tasks') await expectListed(['排队数据', '旧版摘要', '城市语音', '城市影像', '海洋声学'])
      if (path === '/new') {
        // With the manifest's figures and field table shown.
        await field('manifest-path').fill(EXAMPLE_MANIFEST)
        await byTest('preview-button').click()
        await byTest('preview-fields').waitFor()
      }
      expect(await overflow(page)).toEqual({ wide: [], hidden: [] })
      mkdirSync(ARTIFACT_DIR, { recursive: true })
      await page.screenshot({ path: join(ARTIFACT_DIR, `800px${path.replace('/', '-')}.png`), fullPage: true })
      if (path === '/tasks') {
        const headers = await byTest('task-table').locator('.el-table__header-wrapper th').allInnerTexts()
        expect(headers.map((h) => h.trim())).toEqual(['数据集', '数据集路径', '状态', '进度', '创建时间 / 耗时', '结论', '摘要'])
      }
    } finally {
      await page.setViewportSize({ width: 1180, height: 720 })
    }
  })
})
