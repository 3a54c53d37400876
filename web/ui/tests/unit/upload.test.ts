import { describe, expect, it } from 'vitest'
import { ApiError, type PutHandle } from '../../src/api/client'
import { planUpload, uploadFiles, type PickedFile, type UploadLimits } from '../../src/lib/upload'

const file = (relativePath: string, size: number): PickedFile => ({ relativePath, file: new Blob([new Uint8Array(size)]) })

describe('planUpload', () => {
  const limits: UploadLimits = { maxFileBytes: 100, maxTotalBytes: 250, maxFiles: 3, maxManifestBytes: 10 }
  it.each([
    ['within every limit', [file('d/a', 100), file('d/b', 100)], []],
    ['an empty folder', [], ['所选目录中没有文件']],
    ['one file too large', [file('d/a', 101)], ['单个上传文件不能超过 100 字节：d/a']],
    ['too much in total', [file('d/a', 100), file('d/b', 100), file('d/c', 51)], ['数据集总大小不能超过 250 字节']],
    ['too many files', [file('a', 1), file('b', 1), file('c', 1), file('d', 1)], ['数据集文件数不能超过 3']],
  ])('%s', (_, files, problems) => {
    const plan = planUpload(files, limits)
    expect(plan.problems).toEqual(problems)
    expect(plan.fileCount).toBe(files.length)
  })
})

/** A put whose outcome per attempt is scripted: 'ok', an HTTP status, or 'hang' (until aborted). */
function scriptedPut(script: Record<string, (number | 'ok' | 'hang')[]>) {
  const attempts: string[] = []
  let inFlight = 0
  let maxInFlight = 0
  const put = (path: string, blob: Blob, onProgress: (sent: number) => void): PutHandle<unknown> => {
    attempts.push(path)
    const outcome = (script[path] ?? ['ok']).shift() ?? 'ok'
    inFlight += 1
    maxInFlight = Math.max(maxInFlight, inFlight)
    let abort = () => undefined as void
    const promise = new Promise<unknown>((resolve, reject) => {
      abort = () => reject(new ApiError(-1, '上传已取消'))
      setTimeout(() => {
        if (outcome === 'hang') return
        onProgress(blob.size / 2)
        if (outcome === 'ok') resolve({ ok: true, size: blob.size })
        else reject(new ApiError(outcome, outcome === 413 ? '数据集总大小不能超过 10 字节' : `refused ${outcome}`))
      }, 1)
    }).finally(() => (inFlight -= 1))
    return { promise, abort: () => abort() }
  }
  return { put, attempts, maxInFlight: () => maxInFlight }
}

describe('uploadFiles', () => {
  it('retries transient failures, gives up on refusals, and counts bytes of the files that arrived', async () => {
    const files = [file('d/a', 10), file('d/b', 20), file('d/c', 30), file('d/d', 40)]
    const { put, attempts, maxInFlight } = scriptedPut({ 'd/a': [0, 503, 'ok'], 'd/b': [400], 'd/c': [500, 500, 500] })
    const progressSeen: number[] = []
    const outcome = await uploadFiles(files, { put, concurrency: 2, retries: 2, onProgress: (p) => progressSeen.push(p.sentBytes) }).promise
    expect(outcome.cancelled).toBe(false)
    expect(outcome.fatalError).toBeNull()
    expect(outcome.failed.map((f) => [f.relativePath, f.attempts, f.error])).toEqual([
      ['d/b', 1, 'refused 400'],
      ['d/c', 3, 'refused 500'],
    ])
    expect(attempts.filter((p) => p === 'd/a')).toHaveLength(3)
    expect(maxInFlight()).toBeLessThanOrEqual(2)
    expect(progressSeen.at(-1)).toBe(50)
  })

  it('stops sending when the server refuses the session total', async () => {
    const files = [file('a', 5), file('b', 5), file('c', 5), file('d', 5)]
    const { put, attempts } = scriptedPut({ b: [413] })
    const outcome = await uploadFiles(files, { put, concurrency: 1 }).promise
    expect(outcome.fatalError).toBe('数据集总大小不能超过 10 字节')
    expect(attempts).toEqual(['a', 'b'])
  })

  it('aborts the files in flight on cancel and reports them as not sent', async () => {
    const files = [file('a', 5), file('b', 5), file('c', 5)]
    const { put, attempts } = scriptedPut({ a: ['hang'], b: ['hang'] })
    const controller = uploadFiles(files, { put, concurrency: 2 })
    await new Promise((r) => setTimeout(r, 10))
    controller.cancel()
    const outcome = await controller.promise
    expect(outcome.cancelled).toBe(true)
    expect(outcome.failed).toEqual([])
    expect(attempts).toEqual(['a', 'b'])
  })
})
