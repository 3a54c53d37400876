// Shared set-up of the browser tests: a real `corvane serve` on a free loopback port with its own
// data folder, serving the built UI, and Debian's Chromium driven by playwright-core.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, existsSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type BrowserContext } from 'playwright-core'
import { freePort, waitForServer } from '../../scripts/serve-util.mjs'

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
export const REPO_DIR = resolve(UI_DIR, '../..')
export const BUILD_DIR = resolve(REPO_DIR, process.env.BUILD_DIR ?? 'build')
export const CORVANE_BIN = resolve(REPO_DIR, process.env.CORVANE_BIN ?? join(BUILD_DIR, 'corvane'))
export const DIST_DIR = join(UI_DIR, 'dist')
export const ARTIFACT_DIR = join(BUILD_DIR, 'ui-screenshots')
export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium'

export const KESTRIX_BIN = join(BUILD_DIR, 'kestrix/kestrix')
/** The manifest key the test server runs with, so the tests can encrypt manifests for it. */
export const TEST_SM4_KEY = 'ui-test-sm4-key0'
export const TEST_SM4_IV_HEX = '0f1e2d3c4b5a69788796a5b4c3d2e1f0'

export function encryptManifest(plain: string, out: string): string {
  execFileSync(KESTRIX_BIN, ['encrypt-manifest', plain, out, '--key', TEST_SM4_KEY, '--iv-hex', TEST_SM4_IV_HEX], { stdio: 'ignore' })
  return out
}

export interface Server {
  base: string
  port: number
  dataDir: string
  stop(): Promise<void>
}

export async function startServer(scratch: string): Promise<Server> {
  if (!existsSync(CORVANE_BIN)) throw new Error(`${CORVANE_BIN} is missing: build the program first`)
  if (!existsSync(join(DIST_DIR, 'index.html'))) throw new Error(`${DIST_DIR} is missing: run npm run build first`)
  const port = await freePort()
  const dataDir = join(scratch, 'app-data')
  mkdirSync(dataDir, { recursive: true })
  const child: ChildProcess = spawn(CORVANE_BIN, ['serve', '--port', String(port)], {
    env: { ...process.env, APP_DATA_DIR: dataDir, FRONTEND_DIST_DIR: DIST_DIR, SM4_KEY: TEST_SM4_KEY, SM4_IV_HEX: TEST_SM4_IV_HEX },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let log = ''
  child.stderr?.on('data', (chunk) => (log = (log + chunk).slice(-4000)))
  const base = `http://127.0.0.1:${port}`
  try {
    await waitForServer(base, child)
  } catch (err) {
    child.kill('SIGKILL')
    throw new Error(`${(err as Error).message}\n${log}`)
  }
  return {
    base,
    port,
    dataDir,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return
      const exited = new Promise((r) => child.once('exit', r))
      child.kill('SIGTERM')
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000)
      await exited
      clearTimeout(timer)
    },
  }
}

export async function launchBrowser(scratch: string): Promise<BrowserContext> {
  const profile = join(scratch, 'chromium-profile')
  mkdirSync(profile, { recursive: true })
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1180, height: 720 },
    locale: 'zh-CN',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

export function makeScratch(): string {
  return mkdtempSync(join(tmpdir(), 'corvane-ui-e2e-'))
}

export function removeScratch(dir: string) {
  rmSync(dir, { recursive: true, force: true })
}

/** The example dataset, made by the project's own script. */
export function makeExampleDataset(dir: string): string {
  execFileSync('bash', [join(REPO_DIR, 'examples/make-dataset'), dir], { stdio: 'ignore' })
  return dir
}

export const EXAMPLE_MANIFEST = join(REPO_DIR, 'examples/manifest.json')

/**
 * A dataset that keeps the checker busy for a few seconds: many small JSONL files and one large
 * one, all matching the example manifest.
 */
export function makeBusyDataset(dir: string, files = 30_000, bigLines = 800_000): string {
  const line = JSON.stringify({ doc_id: 'news-000001', title: 't', lang: 'zh', tokens: 5, source: { publisher: 'p' } }) + '\n'
  for (let i = 0; i < files; i++) {
    const sub = join(dir, `part-${Math.floor(i / 500)}`)
    if (i % 500 === 0) mkdirSync(sub, { recursive: true })
    writeFileSync(join(sub, `f${i}.jsonl`), line.repeat(1 + (i % 3)))
  }
  writeFileSync(join(dir, 'big.jsonl'), line.repeat(bigLines))
  return dir
}
