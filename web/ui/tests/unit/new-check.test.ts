// @vitest-environment node
// The new-check page's composables against a small loopback HTTP server that answers like
// `corvane serve`: the dataset folder upload (sent, retried, cancelled; its plan following the
// server's limits) and the manifest choice. File bodies go through a scripted put, as the browser's
// XHR upload does not exist here.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { effectScope, ref, type EffectScope } from 'vue'
import { ApiError, type PutHandle } from '../../src/api/client'
import { useManifestChoice } from '../../src/composables/useManifestChoice'
import { useDatasetUpload, useUploadSession, type DatasetPut } from '../../src/composables/useUpload'
import { DEFAULT_UPLOAD_LIMITS } from '../../src/lib/upload'

const SESSION = 'c'.repeat(32)
let server: Server
let base = ''
const realFetch = globalThis.fetch
const seen: string[] = []

beforeAll(async () => {
  server = createServer((req, res) => {
    const url = new URL(req.url!, 'http://x')
    seen.push(`${req.method} ${url.pathname}${url.search}`)
    const send = (status: number, value: unknown) => {
      res.writeHead(status, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify(value))
    }
    const sessions = '/api/v1/checkers/browser-upload-sessions'
    if (url.pathname === sessions && req.method === 'POST') return send(200, { session_id: SESSION })
    if (url.pathname === `${sessions}/${SESSION}/dataset` && req.method === 'DELETE') return send(200, { ok: true })
    if (url.pathname === `${sessions}/${SESSION}/dataset` && req.method === 'GET')
      return send(200, { ok: true, path: `/uploads/${SESSION}/dataset/d`, name: 'd', file_count: 3 })
    if (url.pathname === '/api/v1/checkers/config-preview')
      return send(200, { dataset: { base_info: { dataset_name: '语料' } }, security: {}, client: {}, warnings: [] })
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

const file = (name: string, size: number) => new File([new Uint8Array(size)], name)

/** A put whose outcome per attempt is scripted: 'ok', an HTTP status, or 'hang' (until aborted). */
function scriptedPut(script: Record<string, (number | 'ok' | 'hang')[]>) {
  const sent: string[] = []
  const aborted: string[] = []
  const put: DatasetPut = (sessionId) => (relativePath: string, blob: Blob, onProgress: (sent: number) => void): PutHandle<unknown> => {
    sent.push(`${sessionId}:${relativePath}`)
    const outcome = (script[relativePath] ?? []).shift() ?? 'ok'
    let abort = () => undefined as void
    const promise = new Promise<unknown>((resolve, reject) => {
      abort = () => (aborted.push(relativePath), reject(new ApiError(-1, '上传已取消')))
      setTimeout(() => {
        if (outcome === 'hang') return
        onProgress(blob.size)
        if (outcome === 'ok') resolve({ ok: true, size: blob.size })
        else reject(new ApiError(outcome, `refused ${outcome}`))
      }, 1)
    })
    return { promise, abort: () => abort() }
  }
  return { put, sent, aborted }
}

describe('the dataset folder upload', () => {
  it('sends the pick into an emptied area, retries only the failed files, then reads the dataset folder', async () => {
    const { put, sent } = scriptedPut({ 'd/b': [400, 'ok'] })
    const u = inScope(() => useDatasetUpload(useUploadSession(), ref(DEFAULT_UPLOAD_LIMITS), put))
    u.pick([file('d/a', 10), file('d/b', 20), file('d/c', 30)])
    expect([u.pickedName.value, u.plan.value?.fileCount, u.plan.value?.totalBytes]).toEqual(['d', 3, 60])

    await u.start()
    expect(u.error.value).toBe('1 个文件上传失败，可重试失败的文件。')
    expect(u.failedFiles.value.map((f) => f.relativePath)).toEqual(['d/b'])
    expect(u.uploaded.value).toBeNull()

    await u.retryFailed()
    expect(sent.slice(3)).toEqual([`${SESSION}:d/b`])
    const p = u.progress.value!
    expect([p.doneCount, p.failedCount, p.sentBytes, p.totalBytes, u.totalPercent.value]).toEqual([3, 0, 60, 60, 100])
    expect(u.error.value).toBe('')
    expect(u.uploaded.value?.path).toBe(`/uploads/${SESSION}/dataset/d`)
    // One session, emptied once before the first send only.
    expect(seen.filter((s) => !s.startsWith('GET'))).toEqual([
      'POST /api/v1/checkers/browser-upload-sessions',
      `DELETE /api/v1/checkers/browser-upload-sessions/${SESSION}/dataset`,
    ])
  })

  it.each([
    ['the user cancels', (u: ReturnType<typeof useDatasetUpload>) => u.cancel()],
    ['the page goes away', () => scope!.stop()],
  ])('aborts the files in flight and empties the area when %s', async (_, stop) => {
    const { put, aborted } = scriptedPut({ 'd/a': ['hang'], 'd/b': ['hang'] })
    const u = inScope(() => useDatasetUpload(useUploadSession(), ref(DEFAULT_UPLOAD_LIMITS), put))
    u.pick([file('d/a', 5), file('d/b', 5), file('d/c', 5)])
    const running = u.start()
    await vi.waitFor(() => expect(u.activeFiles.value).toHaveLength(2))
    stop(u)
    await running
    expect(aborted.sort()).toEqual(['d/a', 'd/b'])
    expect(u.progress.value).toBeNull()
    expect(u.error.value).toBe('上传已取消，已上传的文件已清除。')
    expect(seen.filter((s) => s.startsWith('DELETE'))).toHaveLength(2)
  })

  it("plans a pick against the server's limits once they replace the defaults", () => {
    const limits = ref(DEFAULT_UPLOAD_LIMITS)
    const u = inScope(() => useDatasetUpload(useUploadSession(), limits))
    u.pick([file('d/a', 5), file('d/b', 5)])
    expect(u.plan.value?.problems).toEqual([])
    limits.value = { ...DEFAULT_UPLOAD_LIMITS, maxFiles: 1, maxTotalBytes: 8 }
    expect(u.plan.value?.problems).toEqual(['数据集文件数不能超过 1', '数据集总大小不能超过 8 字节'])
  })
})

describe('the manifest choice', () => {
  it("refuses a manifest above the server's limit before sending, and previews a picked path", async () => {
    const maxBytes = ref(10)
    const useCrypto = ref(false)
    const m = inScope(() => useManifestChoice(useUploadSession(), useCrypto, maxBytes))
    await m.upload(file('m.enc', 11))
    expect(m.uploadError.value).toBe('单个上传文件不能超过 10 字节')
    expect(seen).toEqual([])

    m.mode.value = 'path'
    await m.loadPreview()
    expect(m.previewError.value).toBe('请先填写清单文件路径')

    await m.choosePath('/data/m.json')
    expect(m.configPath.value).toBe('/data/m.json')
    expect(m.preview.value?.dataset.base_info?.dataset_name).toBe('语料')
    expect(seen).toEqual(['GET /api/v1/checkers/config-preview?path=%2Fdata%2Fm.json&use_crypto=false'])
  })
})
