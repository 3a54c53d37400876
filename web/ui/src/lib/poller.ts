// Polls one resource while a task runs: one request at a time, at least `intervalMs` apart
// (never below 500 ms, i.e. at most twice a second), paused while the page is hidden, ended for
// good when `isDone` says the answer is final or `stop` is called.

export interface VisibilitySource {
  readonly hidden: boolean
  addEventListener(type: 'visibilitychange', listener: () => void): void
  removeEventListener(type: 'visibilitychange', listener: () => void): void
}

export interface PollerOptions<T> {
  fetch: () => Promise<T>
  onData: (value: T) => void
  onError?: (err: unknown) => void
  /** True when the value is final: polling ends after delivering it. */
  isDone: (value: T) => boolean
  intervalMs?: number
  /** The caller has just fetched the value itself: the first poll waits a full interval. */
  afterFreshValue?: boolean
  visibility?: VisibilitySource
}

export const MIN_POLL_INTERVAL_MS = 500

export interface Poller {
  start(): void
  stop(): void
  readonly running: boolean
}

export function createPoller<T>(options: PollerOptions<T>): Poller {
  const interval = Math.max(MIN_POLL_INTERVAL_MS, options.intervalMs ?? MIN_POLL_INTERVAL_MS)
  const visibility = options.visibility ?? (typeof document !== 'undefined' ? document : undefined)
  let timer: ReturnType<typeof setTimeout> | null = null
  let inFlight = false
  let stopped = true
  let lastStart = -Infinity

  const clear = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  const schedule = () => {
    clear()
    if (stopped || inFlight || visibility?.hidden) return
    const wait = Math.max(0, lastStart + interval - Date.now())
    timer = setTimeout(tick, wait)
  }

  async function tick() {
    timer = null
    if (stopped || inFlight || visibility?.hidden) return
    inFlight = true
    lastStart = Date.now()
    try {
      const value = await options.fetch()
      if (stopped) return
      options.onData(value)
      if (options.isDone(value)) stop()
    } catch (err) {
      if (!stopped) options.onError?.(err)
    } finally {
      inFlight = false
      schedule()
    }
  }

  const onVisibility = () => {
    if (visibility?.hidden) clear()
    else schedule()
  }

  function start() {
    if (!stopped) return
    stopped = false
    if (options.afterFreshValue) lastStart = Date.now()
    visibility?.addEventListener('visibilitychange', onVisibility)
    schedule()
  }

  function stop() {
    if (stopped) return
    stopped = true
    clear()
    visibility?.removeEventListener('visibilitychange', onVisibility)
  }

  return {
    start,
    stop,
    get running() {
      return !stopped
    },
  }
}
