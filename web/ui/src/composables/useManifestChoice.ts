// The manifest of a new check: named by its path (typed, or picked in the desktop window's file
// dialog) or uploaded as an encrypted file into the page's upload session, and its preview as the
// server loads it. An uploaded manifest is always an encrypted one, so uploading one turns the
// crypto flow on. All state is the calling page's own (Vue refs, main thread only).
import { computed, ref, shallowRef, type Ref } from 'vue'
import { api, describeError, uploadConfig, type ConfigPreview, type ConfigUploadResponse } from '../api/client'
import type { UploadSession } from './useUpload'

export type ManifestMode = 'path' | 'upload'

/** `maxBytes` is the largest manifest the server takes; a larger file is refused before sending. */
export function useManifestChoice(session: UploadSession, useCrypto: Ref<boolean>, maxBytes: Ref<number>) {
  const mode = ref<ManifestMode>('path')
  const path = ref('')
  const preview = shallowRef<ConfigPreview | null>(null)
  const previewError = ref('')
  const previewing = ref(false)
  const uploaded = shallowRef<ConfigUploadResponse | null>(null)
  const uploadError = ref('')
  const uploading = ref(false)

  /** The manifest a task is created with: the typed path, or where the upload was stored. */
  const configPath = computed(() => (mode.value === 'path' ? path.value.trim() : uploaded.value?.path ?? ''))

  async function loadPreview(target = configPath.value, crypto: boolean = useCrypto.value) {
    previewError.value = ''
    preview.value = null
    if (!target) {
      previewError.value = '请先填写清单文件路径'
      return
    }
    previewing.value = true
    try {
      preview.value = await api.configPreview(target, crypto)
    } catch (err) {
      previewError.value = describeError(err)
    } finally {
      previewing.value = false
    }
  }

  /** A path picked in a dialog: shown in the path field and previewed at once. */
  async function choosePath(picked: string) {
    path.value = picked
    await loadPreview()
  }

  async function upload(file: File) {
    uploadError.value = ''
    uploaded.value = null
    preview.value = null
    previewError.value = ''
    if (file.size > maxBytes.value) {
      uploadError.value = `单个上传文件不能超过 ${maxBytes.value} 字节`
      return
    }
    uploading.value = true
    try {
      const sessionId = await session.ensure()
      uploaded.value = await uploadConfig(sessionId, file).promise
      // An uploaded manifest is always an encrypted one.
      useCrypto.value = true
      await loadPreview(uploaded.value.path, true)
    } catch (err) {
      uploadError.value = describeError(err)
    } finally {
      uploading.value = false
    }
  }

  return { mode, path, preview, previewError, previewing, uploaded, uploadError, uploading, configPath, loadPreview, choosePath, upload }
}
