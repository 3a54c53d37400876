// The UI against a real `corvane serve`: a check on the example dataset from start to download, a
// browser folder upload, manifest errors, the task list over 10,000 stored tasks, failures in words,
// every request of the page passing the server's Host/Origin guard, and nothing the page or the API
// description page does breaking the server's Content-Security-Policy. Screenshots of the main
// views and the first-load sizes are kept under the build folder.
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import { request as httpRequest } from 'node:http'
import type { BrowserContext, Page } from 'playwright-core'
import {
  ARTIFACT_DIR,
  DIST_DIR,
  EXAMPLE_MANIFEST,
  encryptManifest,
  launchBrowser,
  makeBusyDataset,
  makeExampleDataset,
  makeScratch,
  removeScratch,
  startServer,
  type Server,
} from './harness'

let scratch: string
let server: Server
let context: BrowserContext
let page: Page
let dataset: string
const apiAnswers: { url: string; status: number }[] = []
const foreignRequests: string[] = []
// What Chromium reports against the pages' Content-Security-Policy.
const policyViolations: string[] = []

beforeAll(async () => {
  scratch = makeScratch()
  mkdirSync(ARTIFACT_DIR, { recursive: true })
  dataset = makeExampleDataset(join(scratch, 'news-dataset'))
  server = await startServer(scratch)
  context = await launchBrowser(scratch)
  context.on('response', (res) => {
    if (new URL(res.url()).pathname.startsWith('/api/')) apiAnswers.push({ url: res.url(), status: res.status() })
  })
  context.on('request', (req) => {
    const url = new URL(req.url())
    if (url.protocol.startsWith('http') && url.hostname !== '127.0.0.1' && url.hostname !== 'localhost') foreignRequests.push(req.url())
  })
  context.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) policyViolations.push(msg.text())
  })
  await context.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`),
    ),
  )
  page = await context.newPage()
})

afterAll(async () => {
  await context?.close()
  await server?.stop()
  if (scratch) removeScratch(scratch)
})

const shot = (name: string) => page.screenshot({ path: join(ARTIFACT_DIR, `${name}.png`), fullPage: true })
const byTest = (id: string) => page.locator(`[data-test="${id}"]`)
// Element Plus puts a field's attributes on its inner <input>.
const field = (id: string) => page.locator(`input[data-test="${id}"], [data-test="${id}"] input`).first()

/** One API request from the test itself, on a connection of its own (no reuse of an idle one the server may be closing). */
function apiJson(path: string, init: { method?: string; headers?: Record<string, string>; body?: string } = {}) {
  return new Promise<{ status: number; body: any }>((resolve, reject) => {
    const req = httpRequest(
      `${server.base}/api/v1/checkers${path}`,
      { method: init.method ?? 'GET', headers: init.headers, agent: false },
      (res) => {
        let text = ''
        res.setEncoding('utf8')
        res.on('data', (chunk) => (text += chunk))
        res.on('end', () => resolve({ status: res.statusCode ?? 0, body: text ? JSON.parse(text) : null }))
      },
    )
    req.on('error', reject)
    req.end(init.body)
  })
}

async function waitForVerdict() {
  await byTest('verdict').waitFor({ timeout: 90_000 })
  return (await byTest('verdict').innerText()).trim()
}

describe('a new user', () => {
  it("was built against the server's own API description", async () => {
    // src/api/schema.d.ts is generated from the committed openapi.json (npm run gen:api).
    const res = await fetch(`${server.base}/openapi.json`)
    expect(await res.json()).toEqual(JSON.parse(readFileSync(join(DIST_DIR, '../openapi.json'), 'utf8')))
  })

  it('loads the first view within the size budget', async () => {
    const assets: string[] = []
    const listener = (res: { url(): string }) => {
      const path = new URL(res.url()).pathname
      if (/\.(js|css)$/.test(path)) assets.push(path)
    }
    page.on('response', listener)
    await page.goto(`${server.base}/`)
    await byTest('start-check').waitFor()
    page.off('response', listener)
    const files = [...new Set(assets)].map((path) => {
      const bytes = readFileSync(join(DIST_DIR, path))
      return { path, raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length }
    })
    const gzipTotal = files.reduce((s, f) => s + f.gzip, 0)
    const rawTotal = files.reduce((s, f) => s + f.raw, 0)
    writeFileSync(join(ARTIFACT_DIR, 'first-load.json'), JSON.stringify({ gzipTotal, rawTotal, files }, null, 2))
    expect(page.url()).toBe(`${server.base}/new`)
    expect(files.some((f) => f.path.endsWith('.js'))).toBe(true)
    expect(gzipTotal).toBeLessThanOrEqual(500 * 1024)
    await shot('new-check')
  })

  it('checks the example dataset, watches it end, reads and downloads the report', async () => {
    await page.goto(`${server.base}/new`)
    await field('manifest-path').fill(EXAMPLE_MANIFEST)
    await byTest('preview-button').click()
    await expect.poll(() => byTest('preview').innerText()).toContain('中文新闻语料（示例）')
    expect(await byTest('preview-fields').innerText()).toContain('source.publisher')
    await field('dataset-path').fill(dataset)
    await shot('new-check-filled')
    await byTest('start-check').click()
    await page.waitForURL(/\/tasks\/[0-9a-f-]{36}$/)
    const taskId = page.url().split('/').pop()!

    const verdict = await waitForVerdict()
    const report = (await apiJson(`/tasks/${taskId}/report`)).body
    expect(verdict).toContain(report.overall_verify_pass ? '检测结论：通过' : '检测结论：不通过')
    const task = (await apiJson(`/tasks/${taskId}`)).body.task
    // One card per check; those with a result show its verdict, the others say they did not run.
    for (const code of ['scale', 'modality', 'quality', 'duplicate', 'schema']) {
      const card = await byTest(`card-${code}`).innerText()
      const module = task.modules.find((m: { check_code: string }) => m.check_code === code)
      if (!module) expect(card).toContain('未运行')
      else expect(card).toMatch(/通过|不通过/)
    }
    expect(await byTest('card-scale').innerText()).toContain('申报范围 0.01 – 50 MB')
    await byTest('events').getByText('任务完成').first().waitFor()

    await byTest('report-json').locator('.el-collapse-item__header').click()
    await expect.poll(() => byTest('report-json-text').innerText()).toContain('"dataset_id": "DS-2026-000417"')
    await byTest('charts').locator('canvas').first().waitFor()
    expect(await byTest('charts').locator('canvas').count()).toBeGreaterThanOrEqual(2)
    // The charts' tooltips are written as HTML into the page.
    for (const canvas of await byTest('charts').locator('canvas').all()) await canvas.hover()
    await shot('task-detail')
    // The desktop window's smallest size.
    await page.setViewportSize({ width: 900, height: 600 })
    await shot('task-detail-900x600')
    await page.setViewportSize({ width: 1180, height: 720 })

    const [download] = await Promise.all([page.waitForEvent('download'), byTest('download-json').click()])
    expect(download.suggestedFilename()).toBe(`${taskId}.result.json`)
    const saved = join(scratch, 'downloaded.json')
    await download.saveAs(saved)
    const downloaded = JSON.parse(readFileSync(saved, 'utf8'))
    expect(downloaded.dataset_id).toBe('DS-2026-000417')
    expect(downloaded.overall_verify_pass).toBe(report.overall_verify_pass)
  })

  it('follows a running task live and stops asking once it ended', async () => {
    const busy = makeBusyDataset(join(scratch, 'busy-dataset'), 20_000, 2_000_000)
    onTestFinished(() => removeScratch(busy))
    const createBusy = () =>
      apiJson('/tasks', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ config_path: EXAMPLE_MANIFEST, dataset_path: busy, use_crypto: false }),
      })
    // The queue runs one task at a time: the second waits for the first, so its page opens while it is active.
    await createBusy()
    const created = await createBusy()
    await page.goto(`${server.base}/tasks/${created.body.task_id}`)
    await page.evaluate(() => performance.setResourceTimingBufferSize(10_000))
    await byTest('live').waitFor({ timeout: 10_000 })
    await byTest('current-stage').or(byTest('current-module')).first().waitFor({ timeout: 30_000 })
    await shot('task-running')
    await waitForVerdict()
    // Request start times as the page itself saw them.
    const statusTimes = () =>
      page.evaluate(() =>
        performance
          .getEntriesByType('resource')
          .filter((e) => /\/tasks\/[^/]+\/status$/.test(new URL(e.name).pathname))
          .map((e) => e.startTime),
      )
    const whenEnded = await statusTimes()
    await page.waitForTimeout(2_000)
    const later = await statusTimes()
    expect(whenEnded.length).toBeGreaterThanOrEqual(3)
    // No new status request after the end; while it ran, never more than two a second.
    expect(later).toHaveLength(whenEnded.length)
    for (let i = 1; i < later.length; i++) expect(later[i] - later[i - 1]).toBeGreaterThanOrEqual(490)
  })

  it('uploads a dataset folder from the browser and checks it', async () => {
    await page.goto(`${server.base}/new`)
    await field('manifest-path').fill(EXAMPLE_MANIFEST)
    await byTest('dataset-mode').getByText('浏览器上传').click()
    expect(await byTest('upload-limits').innerText()).toContain('100,000')
    await byTest('folder-input').setInputFiles(dataset)
    await expect.poll(() => byTest('upload-plan').innerText()).toContain('5 个文件')
    await byTest('start-upload').click()
    await expect.poll(() => byTest('upload-done').innerText(), { timeout: 30_000 }).toContain('已上传 5 个文件')
    expect(await byTest('upload-done').innerText()).toContain('news-dataset')
    await shot('folder-upload')
    await byTest('start-check').click()
    await page.waitForURL(/\/tasks\/[0-9a-f-]{36}$/)
    expect(await waitForVerdict()).toContain('检测结论')
    const taskId = page.url().split('/').pop()!
    const task = (await apiJson(`/tasks/${taskId}`)).body.task
    const scale = task.modules.find((m: { check_code: string }) => m.check_code === 'scale')
    expect(scale.metrics.file_count).toBe(5)
  })

  it('checks with an uploaded encrypted manifest and downloads both reports', async () => {
    const enc = encryptManifest(EXAMPLE_MANIFEST, join(scratch, 'manifest.enc'))
    await page.goto(`${server.base}/new`)
    await byTest('manifest-mode').getByText('上传加密清单').click()
    await byTest('manifest-file').setInputFiles(enc)
    await expect.poll(() => byTest('preview').innerText()).toContain('中文新闻语料（示例）')
    expect(await field('crypto-switch').isChecked()).toBe(true)
    await field('dataset-path').fill(dataset)
    await byTest('start-check').click()
    await page.waitForURL(/\/tasks\/[0-9a-f-]{36}$/)
    await waitForVerdict()
    const taskId = page.url().split('/').pop()!

    const [encrypted] = await Promise.all([page.waitForEvent('download'), byTest('download-enc').click()])
    expect(encrypted.suggestedFilename()).toBe(`${taskId}.result.enc`)
    const [plain] = await Promise.all([page.waitForEvent('download'), byTest('download-json').click()])
    expect(plain.suggestedFilename()).toBe(`${taskId}.result.json`)
    const saved = join(scratch, 'plain.json')
    await plain.saveAs(saved)
    expect(JSON.parse(readFileSync(saved, 'utf8')).dataset_id).toBe('DS-2026-000417')
  })

  it('uses the desktop bridge for pickers and "save as" when the window provides it', async () => {
    const bridgePage = await context.newPage()
    onTestFinished(() => bridgePage.close())
    await bridgePage.addInitScript((path: string) => {
      const calls: string[] = []
      ;(window as unknown as { bridgeCalls: string[] }).bridgeCalls = calls
      ;(window as unknown as { DesktopApi: unknown }).DesktopApi = {
        select_dataset_path: async () => (calls.push('select_dataset_path'), { ok: true, path }),
        select_file: async () => (calls.push('select_file'), { ok: false, cancelled: true }),
        select_directory: async () => ({ ok: false, cancelled: true }),
        save_report: async (id: string) => (calls.push(`save_report ${id}`), { ok: false, error: '加密报告生成失败，无法下载 .enc 文件' }),
      }
    }, dataset)
    await bridgePage.goto(`${server.base}/new`)
    await bridgePage.locator('[data-test="pick-dataset"]').click()
    await expect.poll(() => bridgePage.locator('input[data-test="dataset-path"]').inputValue()).toBe(dataset)
    expect(await bridgePage.evaluate(() => (window as unknown as { bridgeCalls: string[] }).bridgeCalls)).toEqual(['select_dataset_path'])
    const { body } = await apiJson('/tasks?limit=1')
    const taskId = body.items.find((t: { status: string }) => t.status === 'success')?.task_id ?? body.items[0].task_id
    await bridgePage.goto(`${server.base}/tasks/${taskId}`)
    await bridgePage.locator('[data-test="save-as"]').click()
    await bridgePage.getByText('加密报告生成失败，无法下载 .enc 文件').waitFor()
    expect(await bridgePage.evaluate(() => (window as unknown as { bridgeCalls: string[] }).bridgeCalls)).toEqual([`save_report ${taskId}`])
    await bridgePage.close()
  })

  it('shows manifest and creation errors as the server words them', async () => {
    await page.goto(`${server.base}/new`)
    const cases: { path: string; content?: string; expected: string }[] = [
      { path: join(scratch, 'missing.json'), expected: 'config file not found' },
      { path: join(scratch, 'broken.json'), content: '{"dataset": ', expected: 'config parse failed: ' },
      { path: join(scratch, 'no-scale.json'), content: '{"dataset": {"base_info": {"dataset_id": "x"}}}', expected: 'config parse failed: ' },
    ]
    for (const c of cases) {
      if (c.content !== undefined) writeFileSync(c.path, c.content)
      await field('manifest-path').fill(c.path)
      await byTest('preview-button').click()
      await expect.poll(() => byTest('preview-error').innerText()).toContain(c.expected)
    }
    await shot('manifest-error')

    // A bad encrypted manifest is refused on upload.
    await byTest('manifest-mode').getByText('上传加密清单').click()
    const badEnc = join(scratch, 'bad.enc')
    writeFileSync(badEnc, 'not an encrypted manifest')
    await byTest('manifest-file').setInputFiles(badEnc)
    await expect.poll(() => byTest('manifest-upload-error').innerText()).toContain('配置文件解析失败: ')

    // Both path rules of task creation come back together in one 422 answer.
    await byTest('manifest-mode').getByText('按路径').click()
    await field('manifest-path').fill(scratch)
    await field('dataset-path').fill(EXAMPLE_MANIFEST)
    await byTest('start-check').click()
    const text = await byTest('create-error').innerText()
    expect(text).toContain('config_path not found or not a file')
    expect(text).toContain('dataset_path not found or not a directory')
  })

  it('shows a failed task with its reason', async () => {
    const bad = join(scratch, 'bad-runtime.json')
    writeFileSync(bad, '{"dataset": ')
    const created = await apiJson('/tasks', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ config_path: bad, dataset_path: dataset, use_crypto: false }),
    })
    expect(created.status).toBe(200)
    await page.goto(`${server.base}/tasks/${created.body.task_id}`)
    const verdict = await waitForVerdict()
    expect(verdict).toContain('检测失败')
    expect(verdict).toContain('task execution failed: ')
    await page.goto(`${server.base}/tasks/00000000-0000-0000-0000-000000000000`)
    await expect.poll(() => byTest('detail-error').innerText()).toContain('task not found')
  })

  it('pages through 10,000 stored tasks', async () => {
    // Rows older than the real tasks, written straight into the task store beside the server.
    execFileSync('sqlite3', [
      join(server.dataDir, 'checker.db'),
      `PRAGMA busy_timeout=5000;
       WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
       INSERT INTO checker_task (id, dataset_id, dataset_name, config_path, dataset_path, use_crypto, status,
         progress, summary, created_at, started_at, finished_at)
       SELECT printf('bulk-%05d', i), printf('DS-BULK-%05d', i), printf('批量任务 %05d', i), '/m.json', '/d', 0,
         'success', 100, '检测完成，结论：不通过（检测到异常）。',
         datetime('2020-01-01', printf('+%d minutes', i)), datetime('2020-01-01', printf('+%d minutes', i)),
         datetime('2020-01-01', printf('+%d minutes', i), '+42 seconds')
       FROM n;`,
    ])
    await page.goto(`${server.base}/tasks?page=1&size=20`)
    await expect.poll(() => byTest('task-total').innerText()).toMatch(/共 100\d\d 个任务/)
    // Newest first: any real task made above, then the bulk rows from the newest down.
    const rows = await byTest('task-table').locator('.el-table__row').allInnerTexts()
    const bulk = rows.filter((r) => r.includes('批量任务'))
    expect(bulk[0]).toContain('批量任务 10000')
    expect(bulk[1]).toContain('批量任务 09999')
    expect(rows.slice(rows.indexOf(bulk[0])).every((r) => r.includes('批量任务'))).toBe(true)
    await shot('task-list')

    await byTest('task-pager').locator('.el-pager li').last().click()
    await expect.poll(() => byTest('task-table').innerText()).toContain('批量任务 00001')
    const total = Number((await byTest('task-total').innerText()).match(/\d+/)![0])
    expect(page.url()).toContain(`page=${Math.ceil(total / 20)}&`)
    expect(await byTest('task-table').locator('.el-table__row').count()).toBeLessThanOrEqual(20)
    // What the page saw: the list requests and the time to the first rendered view (recorded, not judged).
    const timing = await page.evaluate(() => ({
      listRequests: performance
        .getEntriesByType('resource')
        .filter((e) => e.name.includes('/api/v1/checkers/tasks?'))
        .map((e) => ({ url: new URL(e.name).search, ms: Math.round(e.duration) })),
      domContentLoadedMs: Math.round((performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming).domContentLoadedEventEnd),
    }))
    writeFileSync(join(ARTIFACT_DIR, 'task-list-timing.json'), JSON.stringify({ storedTasks: 10_000, ...timing }, null, 2))
  })

  it('tells the user when the server cannot be reached', async () => {
    await page.route('**/api/v1/checkers/tasks?*', (route) => route.abort('connectionrefused'))
    await page.goto(`${server.base}/tasks`)
    await expect.poll(() => byTest('list-error').innerText()).toContain('无法连接到 Corvane 服务')
    await page.unroute('**/api/v1/checkers/tasks?*')
  })

  it('works under the other loopback name the server accepts', async () => {
    await page.goto(`http://localhost:${server.port}/tasks`)
    await expect.poll(() => byTest('task-total').innerText()).toMatch(/共 \d+ 个任务/)
    expect(await byTest('list-error').count()).toBe(0)
  })

  it('renders the API description page under its policy', async () => {
    await page.goto(`${server.base}/docs`)
    await expect.poll(() => page.locator('details').count()).toBeGreaterThan(10)
    expect(await page.locator('h1').innerText()).toContain('API')
  })

  it("keeps to the server's Content-Security-Policy", async () => {
    const res = await fetch(`${server.base}/`)
    expect(res.headers.get('content-security-policy')).toContain("frame-ancestors 'none'")
    expect(res.headers.get('x-frame-options')).toBe('DENY')
    expect(policyViolations).toEqual([])
  })

  it("sends only requests that pass the server's Host/Origin guard", async () => {
    expect(apiAnswers.length).toBeGreaterThan(0)
    expect(apiAnswers.filter((a) => a.status === 403)).toEqual([])
    // The page works offline: nothing was asked of any other host.
    expect(foreignRequests).toEqual([])
    // The guard is on: the same request from a foreign origin is refused.
    const foreign = await apiJson('/tasks', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: 'http://example.org' },
      body: JSON.stringify({ config_path: EXAMPLE_MANIFEST, dataset_path: dataset }),
    })
    expect(foreign.status).toBe(403)
  })
})
