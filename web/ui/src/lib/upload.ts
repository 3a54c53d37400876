// Browser folder upload: checks a picked folder against the server's limits, then sends its files
// one PUT each, a few at a time, with per-file and total progress, retries of files that failed
// for a transient reason (no answer, a 5xx), and cancel.
import { ApiError, type PutHandle, type UploadLimitsAnswer } from '../api/client'

export interface UploadLimits {
  maxFileBytes: number
  maxTotalBytes: number
  maxFiles: number
  maxManifestBytes: number
}

/**
 * The server's default limits, used until its runtime options tell the ones it runs with; its
 * answers to the uploads themselves (413 and its words) stay the authority.
 */
export const DEFAULT_UPLOAD_LIMITS: UploadLimits = {
  maxFileBytes: 21_474_836_480,
  maxTotalBytes: 107_374_182_400,
  maxFiles: 100_000,
  maxManifestBytes: 10_485_760,
}

/** The limits the server's runtime options answer. */
export function limitsFrom(answer: UploadLimitsAnswer): UploadLimits {
  return {
    maxFileBytes: answer.max_file_bytes,
    maxTotalBytes: answer.max_total_bytes,
    maxFiles: answer.max_files,
    maxManifestBytes: answer.max_manifest_bytes,
  }
}

export interface PickedFile {
  relativePath: string
  file: Blob
}

/** The files of an `<input webkitdirectory>` pick, each with its path inside the picked folder. */
export function pickedFiles(list: ArrayLike<File>): PickedFile[] {
  return Array.from(list).map((file) => ({
    relativePath: (file as File & { webkitRelativePath?: string }).webkitRelativePath || file.name,
    file,
  }))
}

export interface UploadPlan {
  fileCount: number
  totalBytes: number
  /** Texts of the limits the pick breaks; empty when it may be sent. */
  problems: string[]
}

export function planUpload(files: PickedFile[], limits: UploadLimits = DEFAULT_UPLOAD_LIMITS): UploadPlan {
  const problems: string[] = []
  const totalBytes = files.reduce((sum, f) => sum + f.file.size, 0)
  if (files.length === 0) problems.push('所选目录中没有文件')
  if (files.length > limits.maxFiles) problems.push(`数据集文件数不能超过 ${limits.maxFiles}`)
  const big = files.filter((f) => f.file.size > limits.maxFileBytes)
  if (big.length > 0) {
    problems.push(`单个上传文件不能超过 ${limits.maxFileBytes} 字节：${big.slice(0, 3).map((f) => f.relativePath).join('、')}${big.length > 3 ? ' 等' : ''}`)
  }
  if (totalBytes > limits.maxTotalBytes) problems.push(`数据集总大小不能超过 ${limits.maxTotalBytes} 字节`)
  return { fileCount: files.length, totalBytes, problems }
}

export type FileState = 'waiting' | 'uploading' | 'done' | 'failed'

export interface FileProgress {
  relativePath: string
  size: number
  sent: number
  state: FileState
  attempts: number
  error: string | null
}

export interface UploadProgress {
  files: FileProgress[]
  sentBytes: number
  totalBytes: number
  doneCount: number
  failedCount: number
}

export type PutFile = (relativePath: string, file: Blob, onProgress: (sent: number) => void) => PutHandle<unknown>

export interface UploadOptions {
  put: PutFile
  concurrency?: number
  /** Further attempts for a file after a transient failure. */
  retries?: number
  onProgress?: (progress: UploadProgress) => void
}

export interface UploadOutcome {
  cancelled: boolean
  /** Set when the server refused the whole upload (a session limit): nothing more was sent. */
  fatalError: string | null
  failed: FileProgress[]
}

export interface UploadController {
  promise: Promise<UploadOutcome>
  cancel(): void
}

/** A failure worth another attempt: no answer, or a server error. Refusals (4xx) are final. */
export function isTransient(err: unknown): boolean {
  return err instanceof ApiError && (err.status === 0 || err.status >= 500)
}

/** A refusal that every further file would meet too: the session's total or file-count limit. */
function isSessionLimit(err: unknown): boolean {
  return err instanceof ApiError && err.status === 413 && !err.message.startsWith('单个上传文件')
}

export function uploadFiles(picked: PickedFile[], options: UploadOptions): UploadController {
  const concurrency = Math.max(1, options.concurrency ?? 3)
  const retries = Math.max(0, options.retries ?? 2)
  const progress: UploadProgress = {
    files: picked.map((p) => ({
      relativePath: p.relativePath,
      size: p.file.size,
      sent: 0,
      state: 'waiting',
      attempts: 0,
      error: null,
    })),
    sentBytes: 0,
    totalBytes: picked.reduce((sum, p) => sum + p.file.size, 0),
    doneCount: 0,
    failedCount: 0,
  }
  const active = new Set<PutHandle<unknown>>()
  let cancelled = false
  let fatalError: string | null = null
  let next = 0

  const emit = () => {
    progress.sentBytes = progress.files.reduce((sum, f) => sum + f.sent, 0)
    options.onProgress?.(progress)
  }

  async function sendOne(index: number) {
    const entry = progress.files[index]
    const source = picked[index]
    while (!cancelled && !fatalError) {
      entry.attempts += 1
      entry.state = 'uploading'
      entry.sent = 0
      entry.error = null
      emit()
      const handle = options.put(source.relativePath, source.file, (sent) => {
        entry.sent = Math.min(sent, entry.size)
        emit()
      })
      active.add(handle)
      try {
        await handle.promise
        entry.sent = entry.size
        entry.state = 'done'
        progress.doneCount += 1
        emit()
        return
      } catch (err) {
        entry.sent = 0
        if (cancelled) {
          entry.state = 'waiting'
          emit()
          return
        }
        entry.error = err instanceof Error ? err.message : String(err)
        if (isSessionLimit(err)) fatalError = entry.error
        if (isSessionLimit(err) || !isTransient(err) || entry.attempts > retries) {
          entry.state = 'failed'
          progress.failedCount += 1
          emit()
          return
        }
      } finally {
        active.delete(handle)
      }
    }
  }

  async function worker() {
    while (!cancelled && !fatalError && next < picked.length) {
      const index = next
      next += 1
      await sendOne(index)
    }
  }

  const promise = Promise.all(Array.from({ length: Math.min(concurrency, picked.length) }, worker)).then(() => {
    emit()
    return {
      cancelled,
      fatalError,
      failed: progress.files.filter((f) => f.state === 'failed'),
    }
  })

  return {
    promise,
    cancel() {
      cancelled = true
      for (const handle of active) handle.abort()
    },
  }
}
