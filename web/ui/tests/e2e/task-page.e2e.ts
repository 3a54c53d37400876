// The task page against a real `corvane serve`: the findings table over a list longer than the
// report's (paging, sorting, filters, export, duplicates naming their other copies, the summary),
// cancelling a queued and a running task, checking again and comparing with the previous run,
// deleting, and the page at 800 px width reading the same after a reload.
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest'
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { request as httpRequest } from 'node:http'
import type { BrowserContext, Page } from 'playwright-core'
import {
  ARTIFACT_DIR,
  EXAMPLE_MANIFEST,
  launchBrowser,
  makeBusyDataset,
  makeExampleDataset,
  makeScratch,
  removeScratch,
  startServer,
  type Server,
} from './harness'

const BAD_RECORDS = 700

let scratch: string
let server: Server
let context: BrowserContext
let page: Page
let dataset: string
/** The first run on `dataset`, finished; later tests check it again and compare. */
let firstTask = ''

/** The example dataset with records whose language is outside the manifest's list, and two copies of a shard. */
function makeFindingsDataset(dir: string): string {
  makeExampleDataset(dir)
  mkdirSync(join(dir, 'bad'), { recursive: true })
  const lines = Array.from({ length: BAD_RECORDS }, (_, i) =>
    JSON.stringify({ doc_id: `news-${String(500000 + i).padStart(6, '0')}`, title: `t${i}`, lang: 'fr', tokens: 5, source: { publisher: 'p' } }),
  )
  writeFileSync(join(dir, 'bad/lang.jsonl'), lines.join('\n') + '\n')
  mkdirSync(join(dir, 'copies'), { recursive: true })
  copyFileSync(join(dir, 'corpus/2025/part-0001.jsonl'), join(dir, 'copies/a.jsonl'))
  copyFileSync(join(dir, 'corpus/2025/part-0001.jsonl'), join(dir, 'copies/b.jsonl'))
  return dir
}

beforeAll(async () => {
  scratch = makeScratch()
  mkdirSync(ARTIFACT_DIR, { recursive: true })
  dataset = makeFindingsDataset(join(scratch, 'findings-dataset'))
  server = await startServer(scratch)
  context = await launchBrowser(scratch)
  page = await context.newPage()
})

afterAll(async () => {
  await context?.close()
  await server?.stop()
  if (scratch) removeScratch(scratch)
})

const shot = (name: string) => page.screenshot({ path: join(ARTIFACT_DIR, `${name}.png`), fullPage: true })
const byTest = (id: string) => page.locator(`[data-test="${id}"]`)
const field = (id: string) => page.locator(`input[data-test="${id}"], [data-test="${id}"] input`).first()
const firstCells = () => byTest('findings-table').locator('.el-table__body tr td:first-child').allInnerTexts()
const confirmBox = (button: string) => page.locator('.el-message-box').getByRole('button', { name: button }).click()

function api(path: string, method = 'GET', body?: unknown) {
  return new Promise<{ status: number; text: string; body: any }>((resolve, reject) => {
    const req = httpRequest(
      `${server.base}/api/v1/checkers${path}`,
      { method, headers: body ? { 'Content-Type': 'application/json' } : {}, agent: false },
      (res) => {
        let text = ''
        res.setEncoding('utf8')
        res.on('data', (chunk) => (text += chunk))
        res.on('end', () => {
          let parsed: unknown = null
          try {
            parsed = text ? JSON.parse(text) : null
          } catch {
            parsed = null
          }
          resolve({ status: res.statusCode ?? 0, text, body: parsed })
        })
      },
    )
    req.on('error', reject)
    req.end(body ? JSON.stringify(body) : undefined)
  })
}

async function createTask(datasetPath: string): Promise<string> {
  const created = await api('/tasks', 'POST', { config_path: EXAMPLE_MANIFEST, dataset_path: datasetPath, use_crypto: false })
  expect(created.status).toBe(200)
  return created.body.task_id
}

async function waitForVerdict() {
  await byTest('verdict').waitFor({ timeout: 90_000 })
  return (await byTest('verdict').innerText()).trim()
}

describe('the task page', () => {
  it("pages, sorts, filters and exports every finding, more than the report's", async () => {
    firstTask = await createTask(dataset)
    await page.goto(`${server.base}/tasks/${firstTask}`)
    await waitForVerdict()
    const all = (await api(`/tasks/${firstTask}/findings?limit=1`)).body
    expect(all.all_total).toBeGreaterThan(all.report_issue_count)
    expect(all.all_total).toBeGreaterThanOrEqual(BAD_RECORDS)

    await expect.poll(() => byTest('findings-count').innerText()).toContain(`/ ${all.all_total.toLocaleString('en-US')}）`)
    expect(await byTest('findings-shortfall').innerText()).toContain(`报告仅列出前 ${all.report_issue_count.toLocaleString('en-US')} 条`)
    expect(await firstCells()).toEqual(Array.from({ length: 50 }, (_, i) => String(i + 1)))
    await shot('task-findings')

    // The next page, then the whole list by file, last first: the server's order, from the first page.
    await byTest('findings-pager').locator('.btn-next').click()
    await expect.poll(firstCells).toEqual(Array.from({ length: 50 }, (_, i) => String(i + 51)))
    await byTest('findings-table').locator('th', { hasText: '文件 / 字段' }).locator('.sort-caret.descending').click()
    const byFile = (await api(`/tasks/${firstTask}/findings?sort=file_path&order=desc&limit=50`)).body.items
    await expect.poll(firstCells).toEqual(byFile.map((f: { seq: number }) => String(f.seq)))

    // The summary names the field and its count; "查看明细" narrows the table to it.
    const summary = (await api(`/tasks/${firstTask}/findings/summary`)).body
    const schema = summary.checks.find((c: { check_code: string }) => c.check_code === 'schema')
    const lang = schema.groups.find((g: { field_path: string | null }) => g.field_path === 'lang')
    expect(lang.count).toBe(BAD_RECORDS)
    const group = byTest('summary-schema').locator('[data-test="summary-group"]', { hasText: 'lang' }).first()
    expect(await group.innerText()).toContain(`${BAD_RECORDS} 条`)
    await group.getByText('查看明细').click()
    await expect.poll(() => byTest('findings-count').innerText()).toContain(`问题明细（${BAD_RECORDS} /`)
    expect(await field('findings-code').inputValue()).toBe(lang.issue_code)

    // The export links carry the filter: the CSV holds exactly the filtered findings.
    const href = await byTest('export-csv').getAttribute('href')
    expect(href).toContain(`code=${encodeURIComponent(lang.issue_code)}`)
    const csv = await api(href!.replace('/api/v1/checkers', ''))
    expect(csv.text.startsWith('\ufeffcheck_code,severity,issue_code,')).toBe(true)
    expect(csv.text.trimEnd().split(/\r?\n/)).toHaveLength(BAD_RECORDS + 1)
    expect(await byTest('export-jsonl').getAttribute('href')).toContain('/findings.jsonl?')

    // A duplicate names the other copy of its group.
    await page.reload()
    await waitForVerdict()
    await field('findings-filter').fill('copies/')
    const copies = byTest('finding-copies').first()
    await copies.waitFor()
    expect(await copies.innerText()).toMatch(/copies\/[ab]\.jsonl|corpus\/2025\/part-0001\.jsonl/)
    expect(await byTest('summary-duplicates').innerText()).toContain('copies/')
  })

  it('reads the same after a reload and fits 800 px without scrolling sideways', async () => {
    await page.setViewportSize({ width: 800, height: 600 })
    onTestFinished(() => page.setViewportSize({ width: 1180, height: 720 }))
    await page.goto(`${server.base}/tasks/${firstTask}`)
    await waitForVerdict()
    await byTest('findings-table').locator('.el-table__body tr').first().waitFor()
    // The verdict comes with the status; the title and tolerances with the detail answer after it.
    await expect.poll(() => byTest('task-title').innerText(), { timeout: 15_000 }).toBe('中文新闻语料（示例）')
    expect(await byTest('card-duplicate').innerText()).toContain('容差 5%')
    const overflow = await page.evaluate(() => {
      const wide = (el: Element | null) => !!el && el.scrollWidth > el.clientWidth + 1
      const table = document.querySelector('[data-test="findings-table"]')!
      const right = table.getBoundingClientRect().right
      return {
        page: wide(document.scrollingElement) || wide(document.querySelector('main')),
        table: wide(table.querySelector('.el-scrollbar__wrap')) || wide(table.querySelector('.el-table__body-wrapper')),
        cutHeaders: [...table.querySelectorAll('th')].filter((th) => th.getBoundingClientRect().right > right + 1).length,
      }
    })
    expect(overflow).toEqual({ page: false, table: false, cutHeaders: 0 })
    await shot('task-detail-800')
  })

  it('cancels a queued task and a running one', async () => {
    const busy = makeBusyDataset(join(scratch, 'busy-dataset'), 20_000, 2_000_000)
    onTestFinished(() => rmSync(busy, { recursive: true, force: true }))
    // One task at a time: the first runs while the second waits in the queue.
    const running = await createTask(busy)
    const queued = await createTask(busy)

    await page.goto(`${server.base}/tasks/${queued}`)
    await byTest('live').waitFor({ timeout: 10_000 })
    expect((await api(`/tasks/${queued}/status`)).body.task.status).toBe('pending')
    await byTest('cancel-task').click()
    await confirmBox('取消任务')
    expect(await waitForVerdict()).toContain('task cancelled by user')

    await page.goto(`${server.base}/tasks/${running}`)
    await expect.poll(() => byTest('timing').innerText(), { timeout: 30_000 }).toContain('已用时')
    expect(await byTest('task-title').innerText()).toBe('中文新闻语料（示例）')
    await shot('task-running-timing')
    await byTest('cancel-task').click()
    await confirmBox('取消任务')
    const verdict = await waitForVerdict()
    expect(verdict).toContain('检测失败')
    expect(verdict).toContain('task cancelled by user')
    expect(await byTest('cancel-task').count()).toBe(0)
  })

  it('checks again, compares with the previous run, and deletes a task', async () => {
    // The language records are fixed before the second run.
    rmSync(join(dataset, 'bad'), { recursive: true })
    await page.goto(`${server.base}/tasks/${firstTask}`)
    await waitForVerdict()
    await byTest('recheck-task').click()
    await page.waitForURL((url) => /\/tasks\/[0-9a-f-]{36}$/.test(url.pathname) && !url.pathname.endsWith(firstTask))
    const second = page.url().split('/').pop()!
    await waitForVerdict()

    await byTest('compare-task').click()
    await expect.poll(() => byTest('compare-base').innerText()).toBe(firstTask)
    // Fixed counts the first run's schema finding keys (file, else detail) the second run no longer has.
    const schemaKeys = async (task: string) =>
      new Set(
        (await api(`/tasks/${task}/findings.jsonl?check=schema`)).text
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l))
          .map((f: { file_path: string | null; detail: string }) => f.file_path || f.detail),
      )
    const before = await schemaKeys(firstTask)
    const after = await schemaKeys(second)
    const fixed = [...before].filter((k) => !after.has(k)).length
    expect(fixed).toBeGreaterThanOrEqual(BAD_RECORDS)
    const schema = await byTest('compare-schema').innerText()
    expect(schema).toContain(`已修复 ${fixed.toLocaleString('en-US')}`)
    expect(schema).toContain('新增 0')
    expect(await byTest('compare-duplicate').innerText()).toContain('新增 0')
    await shot('task-compare')

    await byTest('delete-task').click()
    await confirmBox('删除')
    await page.waitForURL(/\/tasks$/)
    expect((await api(`/tasks/${second}`)).status).toBe(404)
    // The first run has no earlier one to compare with.
    await page.goto(`${server.base}/tasks/${firstTask}`)
    await waitForVerdict()
    await byTest('compare-task').click()
    await expect.poll(() => byTest('compare-error').innerText()).toContain('no earlier task on this dataset')
  })
})
