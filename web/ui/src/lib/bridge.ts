// The desktop window hands the page a bridge object, `window.DesktopApi`, whose calls open native
// dialogs and save reports. In an ordinary browser there is none and the UI uses browser means
// (path fields, folder upload, download links).

export type BridgeResult =
  | { ok: true; path: string }
  | { ok: false; cancelled: true }
  | { ok: false; error: string }

export interface DesktopBridge {
  select_dataset_path(): Promise<BridgeResult> | BridgeResult
  select_file(): Promise<BridgeResult> | BridgeResult
  select_directory(): Promise<BridgeResult> | BridgeResult
  save_report(taskId: string): Promise<BridgeResult> | BridgeResult
}

const METHODS = ['select_dataset_path', 'select_file', 'select_directory', 'save_report'] as const

export function desktopBridge(target: unknown = typeof window !== 'undefined' ? window : undefined): DesktopBridge | null {
  const candidate = (target as { DesktopApi?: unknown } | undefined)?.DesktopApi
  if (!candidate || typeof candidate !== 'object') return null
  const ok = METHODS.every((name) => typeof (candidate as Record<string, unknown>)[name] === 'function')
  return ok ? (candidate as DesktopBridge) : null
}

/**
 * One bridge call, never throwing: a malformed or failed answer becomes an error result.
 * The result is what the user should see: a path, a cancel (nothing to say) or an error text.
 */
export async function callBridge(call: () => Promise<BridgeResult> | BridgeResult): Promise<BridgeResult> {
  try {
    const result = (await call()) as Partial<{ ok: boolean; path: string; cancelled: boolean; error: string }> | null
    if (result?.ok === true && typeof result.path === 'string' && result.path) return { ok: true, path: result.path }
    if (result?.ok === false && result.cancelled) return { ok: false, cancelled: true }
    if (result?.ok === false && typeof result.error === 'string') return { ok: false, error: result.error }
    return { ok: false, error: '桌面程序返回了无法识别的结果' }
  } catch (err) {
    return { ok: false, error: err instanceof Error ? err.message : String(err) }
  }
}
