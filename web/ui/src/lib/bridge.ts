// The desktop window hands the page a bridge object, `window.DesktopApi`, whose calls open native
// dialogs and save reports. In an ordinary browser there is none and the UI uses browser means
// (path fields, folder upload, download links).

export type BridgeResult =
  | { ok: true; path: string }
  | { ok: false; cancelled: true }
  | { ok: false; error: string }

/**
 * The bridge's methods, each with the names of its arguments (all texts): the one list the page's
 * bridge type and its check below come from. The desktop program builds `window.DesktopApi` from
 * its own list of the same names (a unit test holds the two together).
 */
export const BRIDGE_METHODS = {
  select_dataset_path: [],
  select_file: [],
  select_directory: [],
  save_report: ['taskId'],
} as const

export type BridgeMethod = keyof typeof BRIDGE_METHODS

type Texts<Names extends readonly string[]> = { -readonly [I in keyof Names]: string }
type BridgeArgs<K extends BridgeMethod> = Texts<(typeof BRIDGE_METHODS)[K]>

export type DesktopBridge = {
  [K in BridgeMethod]: (...args: BridgeArgs<K>) => Promise<BridgeResult> | BridgeResult
}

const METHODS = Object.keys(BRIDGE_METHODS) as BridgeMethod[]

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
