// Pages of other sites against a real `corvane serve`, in Chromium: a page served on another port
// (as "localhost", another site, and as "127.0.0.1", the same site) embeds the service's manifest
// preview as an <img>, its task list as a <script>, fetches from it, posts a task to it and frames
// its UI. The service answers every such request 403 without reading the named file, creates no
// task, and the browser refuses to show the UI in the frame.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { createServer, type Server as HttpServer } from 'node:http'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { AddressInfo } from 'node:net'
import type { BrowserContext } from 'playwright-core'
import { ARTIFACT_DIR, EXAMPLE_MANIFEST, launchBrowser, makeExampleDataset, makeScratch, removeScratch, startServer, type Server } from './harness'

let scratch: string
let server: Server
let context: BrowserContext
let foreign: HttpServer
let foreignPort: number
let dataset: string
// The service's answers as they came off the network (also those the browser then withheld from the page).
const answers: { url: string; status: number }[] = []
const consoleLines: string[] = []

beforeAll(async () => {
  scratch = makeScratch()
  mkdirSync(ARTIFACT_DIR, { recursive: true })
  dataset = makeExampleDataset(join(scratch, 'news-dataset'))
  server = await startServer(scratch)
  foreign = createServer((_req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
    res.end('<!doctype html><html><body><p>another site</p></body></html>')
  })
  await new Promise<void>((resolve) => foreign.listen(0, '127.0.0.1', resolve))
  foreignPort = (foreign.address() as AddressInfo).port
  context = await launchBrowser(scratch)
  context.on('console', (msg) => consoleLines.push(msg.text()))
})

afterAll(async () => {
  await context?.close()
  await server?.stop()
  foreign?.close()
  if (scratch) removeScratch(scratch)
})

async function taskTotal(): Promise<number> {
  const res = await fetch(`${server.base}/api/v1/checkers/tasks`)
  return (await res.json()).total
}

describe('a page of another site', () => {
  for (const host of ['localhost', '127.0.0.1']) {
    it(`served as ${host} cannot read files, create tasks or frame the UI`, async () => {
      const page = await context.newPage()
      const cdp = await context.newCDPSession(page)
      // The protocol may report a request's answer before the request itself, and after the page's
      // own promise settled: both are kept by request id and joined when the answers are read.
      const urls = new Map<string, string>()
      const statuses = new Map<string, number>()
      cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url))
      cdp.on('Network.responseReceivedExtraInfo', (e) => statuses.set(e.requestId, e.statusCode))
      const collect = () => {
        answers.length = 0
        for (const [id, status] of statuses) {
          const url = urls.get(id) ?? ''
          if (url.startsWith(server.base)) answers.push({ url, status })
        }
        return answers.filter((a) => new URL(a.url).pathname.startsWith('/api/'))
      }
      await cdp.send('Network.enable')
      await page.goto(`http://${host}:${foreignPort}/`)
      urls.clear()
      statuses.clear()
      consoleLines.length = 0
      const outcome = await page.evaluate(
        async ({ target, manifest, missing, dataset }) => {
          const timed = async <T>(work: () => Promise<T>) => {
            const started = performance.now()
            const result = await work()
            return { result, ms: Math.round(performance.now() - started) }
          }
          const img = (src: string) =>
            timed(
              () =>
                new Promise<string>((resolve) => {
                  const el = new Image()
                  el.onload = () => resolve('load')
                  el.onerror = () => resolve('error')
                  el.src = src
                }),
            )
          const script = (src: string) =>
            new Promise<string>((resolve) => {
              const el = document.createElement('script')
              el.onload = () => resolve('load')
              el.onerror = () => resolve('error')
              el.src = src
              document.body.append(el)
            })
          const fetched = async (url: string, init?: RequestInit) => {
            try {
              const res = await fetch(url, init)
              return res.type === 'opaque' ? 'opaque' : String(res.status)
            } catch {
              return 'failed'
            }
          }
          const frame = () =>
            new Promise<string>((resolve) => {
              const el = document.createElement('iframe')
              el.onload = () => resolve('load')
              el.src = `${target}/new`
              document.body.append(el)
            })
          const preview = (path: string) => `${target}/api/v1/checkers/config-preview?path=${encodeURIComponent(path)}`
          const body = JSON.stringify({ config_path: manifest, dataset_path: dataset, use_crypto: false })
          return {
            imgExisting: await img(preview(manifest)),
            imgMissing: await img(preview(missing)),
            script: await script(`${target}/api/v1/checkers/tasks`),
            cors: await fetched(`${target}/api/v1/checkers/runtime-options`),
            post: await fetched(`${target}/api/v1/checkers/tasks`, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body }),
            frame: await frame(),
          }
        },
        { target: server.base, manifest: EXAMPLE_MANIFEST, missing: join(scratch, 'missing.json'), dataset },
      )
      writeFileSync(join(ARTIFACT_DIR, `foreign-page-${host}.json`), JSON.stringify(outcome, null, 2))
      expect(outcome.imgExisting.result).toBe('error')
      expect(outcome.imgMissing.result).toBe('error')
      expect(outcome.script).toBe('error')
      expect(outcome.cors).toBe('failed')
      expect(outcome.post).toBe('opaque')
      // Every API request reached the service and was refused; the frame's document was refused by
      // the browser, so the UI's scripts were never asked for.
      let api = collect()
      for (let waited = 0; api.length < 5 && waited < 5000; waited += 50) {
        await new Promise((resolve) => setTimeout(resolve, 50))
        api = collect()
      }
      expect(api.length).toBeGreaterThanOrEqual(5)
      expect(api.filter((a) => a.status !== 403)).toEqual([])
      expect(answers.filter((a) => new URL(a.url).pathname.startsWith('/assets/'))).toEqual([])
      expect(consoleLines.some((text) => text.includes("frame-ancestors 'none'"))).toBe(true)
      const frames = page.frames().filter((f) => f !== page.mainFrame())
      expect(frames.map((f) => f.url()).filter((url) => url.startsWith(server.base))).toEqual([])
      expect(await taskTotal()).toBe(0)
      await page.close()
    })
  }
})
