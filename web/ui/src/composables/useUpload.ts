// Browser uploads of the new-check page: the upload session the manifest and the dataset share
// (opened by the first upload that needs one), and the upload of a picked dataset folder with its
// progress, a retry of the files that failed, and cancel. An upload still running when the page
// goes away is cancelled. All state is the calling page's own (Vue refs, main thread only).
import { computed, onScopeDispose, ref, shallowRef, type Ref } from 'vue'
import { api, describeError, uploadDatasetFile, type DatasetUploadResponse } from '../api/client'
import {
  pickedFiles,
  planUpload,
  uploadFiles,
  type PickedFile,
  type PutFile,
  type UploadController,
  type UploadLimits,
  type UploadProgress,
} from '../lib/upload'

/** The page's upload session, opened on first use. */
export function useUploadSession() {
  let sessionId: string | null = null
  return {
    async ensure(): Promise<string> {
      if (!sessionId) sessionId = await api.createUploadSession()
      return sessionId
    },
  }
}

export type UploadSession = ReturnType<typeof useUploadSession>

/** How a file reaches the session's dataset area. */
export type DatasetPut = (sessionId: string) => PutFile

const putIntoDataset: DatasetPut = (sessionId) => (relativePath, file, onProgress) =>
  uploadDatasetFile(sessionId, relativePath, file, onProgress)

/** A retry sends only the failed files; their new state replaces the old entries. */
export function mergeRetry(previous: UploadProgress, retry: UploadProgress): UploadProgress {
  const byPath = new Map(retry.files.map((f) => [f.relativePath, f]))
  const files = previous.files.map((f) => byPath.get(f.relativePath) ?? f)
  return {
    files,
    totalBytes: previous.totalBytes,
    sentBytes: files.reduce((s, f) => s + (f.state === 'done' ? f.size : f.sent), 0),
    doneCount: files.filter((f) => f.state === 'done').length,
    failedCount: files.filter((f) => f.state === 'failed').length,
  }
}

/**
 * The dataset folder upload. `limits` may change while the page is open (the server's answer
 * replaces the defaults), and the plan of a picked folder follows them.
 */
export function useDatasetUpload(session: UploadSession, limits: Ref<UploadLimits>, put: DatasetPut = putIntoDataset) {
  const picked = shallowRef<PickedFile[]>([])
  const pickedName = ref('')
  const progress = shallowRef<UploadProgress | null>(null)
  // The upload changes `progress` in place; the tick tells the views to read it again.
  const progressTick = ref(0)
  const uploading = ref(false)
  const error = ref('')
  const uploaded = shallowRef<DatasetUploadResponse | null>(null)
  let controller: UploadController | null = null

  const plan = computed(() => (picked.value.length ? planUpload(picked.value, limits.value) : null))
  const activeFiles = computed(() => {
    void progressTick.value
    return progress.value?.files.filter((f) => f.state === 'uploading') ?? []
  })
  const failedFiles = computed(() => {
    void progressTick.value
    return progress.value?.files.filter((f) => f.state === 'failed') ?? []
  })
  const totalPercent = computed(() => {
    void progressTick.value
    const p = progress.value
    if (!p || p.totalBytes === 0) return p && p.doneCount === p.files.length ? 100 : 0
    return Math.min(100, Math.floor((p.sentBytes / p.totalBytes) * 100))
  })

  /** A new folder pick: what an earlier pick sent or answered is forgotten. */
  function pick(list: ArrayLike<File>) {
    const files = pickedFiles(list)
    picked.value = files
    pickedName.value = files[0]?.relativePath.split('/')[0] ?? ''
    progress.value = null
    uploaded.value = null
    error.value = ''
  }

  async function run(files: PickedFile[], fresh: boolean) {
    error.value = ''
    uploaded.value = null
    uploading.value = true
    try {
      const sessionId = await session.ensure()
      if (fresh) await api.clearUploadArea(sessionId, 'dataset')
      const previous = fresh ? null : progress.value
      controller = uploadFiles(files, {
        put: put(sessionId),
        onProgress: (p) => {
          progress.value = previous ? mergeRetry(previous, p) : p
          progressTick.value += 1
        },
      })
      const outcome = await controller.promise
      controller = null
      if (outcome.cancelled) {
        await api.clearUploadArea(sessionId, 'dataset').catch(() => undefined)
        progress.value = null
        error.value = '上传已取消，已上传的文件已清除。'
        return
      }
      if (outcome.fatalError) {
        error.value = outcome.fatalError
        return
      }
      if (outcome.failed.length > 0) {
        error.value = `${outcome.failed.length} 个文件上传失败，可重试失败的文件。`
        return
      }
      uploaded.value = await api.getDatasetUpload(sessionId)
    } catch (err) {
      error.value = describeError(err)
    } finally {
      uploading.value = false
    }
  }

  /** Sends the whole pick into an emptied dataset area. */
  function start(): Promise<void> {
    return run(picked.value, true)
  }

  /** Sends again only the files that failed. */
  function retryFailed(): Promise<void> {
    const failed = new Set(failedFiles.value.map((f) => f.relativePath))
    return run(picked.value.filter((p) => failed.has(p.relativePath)), false)
  }

  function cancel() {
    controller?.cancel()
  }

  onScopeDispose(cancel)

  return {
    picked,
    pickedName,
    plan,
    progress,
    activeFiles,
    failedFiles,
    totalPercent,
    uploading,
    error,
    uploaded,
    pick,
    start,
    retryFailed,
    cancel,
  }
}
