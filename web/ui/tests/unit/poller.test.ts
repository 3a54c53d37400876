import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPoller } from '../../src/lib/poller'

class FakeVisibility {
  hidden = false
  private listeners = new Set<() => void>()
  addEventListener(_: 'visibilitychange', l: () => void) {
    this.listeners.add(l)
  }
  removeEventListener(_: 'visibilitychange', l: () => void) {
    this.listeners.delete(l)
  }
  set(hidden: boolean) {
    this.hidden = hidden
    this.listeners.forEach((l) => l())
  }
  get listenerCount() {
    return this.listeners.size
  }
}

describe('createPoller', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  function setUp(options: { intervalMs?: number; doneAfter?: number; delayMs?: number } = {}) {
    const visibility = new FakeVisibility()
    const calls: number[] = []
    const seen: number[] = []
    let n = 0
    const poller = createPoller({
      fetch: async () => {
        calls.push(Date.now())
        n += 1
        if (options.delayMs) await new Promise((r) => setTimeout(r, options.delayMs))
        return n
      },
      onData: (v) => seen.push(v),
      isDone: (v) => options.doneAfter !== undefined && v >= options.doneAfter,
      intervalMs: options.intervalMs,
      visibility,
    })
    return { poller, calls, seen, visibility }
  }

  it('asks at most twice a second, even when told to ask faster', async () => {
    const { poller, calls } = setUp({ intervalMs: 100 })
    poller.start()
    await vi.advanceTimersByTimeAsync(5_000)
    poller.stop()
    expect(calls.length).toBeGreaterThanOrEqual(9)
    expect(calls.length).toBeLessThanOrEqual(11)
    for (let i = 1; i < calls.length; i++) expect(calls[i] - calls[i - 1]).toBeGreaterThanOrEqual(500)
  })

  it('waits a full interval first when the caller has just fetched the value', async () => {
    const calls: number[] = []
    const started = Date.now()
    const poller = createPoller({
      fetch: async () => void calls.push(Date.now()),
      onData: () => undefined,
      isDone: () => false,
      afterFreshValue: true,
      visibility: new FakeVisibility(),
    })
    poller.start()
    await vi.advanceTimersByTimeAsync(1_200)
    poller.stop()
    expect(calls.map((t) => t - started)).toEqual([500, 1000])
  })

  it('never overlaps a slow answer with the next request', async () => {
    const { poller, calls } = setUp({ delayMs: 1_800 })
    poller.start()
    await vi.advanceTimersByTimeAsync(6_000)
    poller.stop()
    for (let i = 1; i < calls.length; i++) expect(calls[i] - calls[i - 1]).toBeGreaterThanOrEqual(1_800)
  })

  it('ends for good after a final answer and lets go of the page', async () => {
    const { poller, calls, seen, visibility } = setUp({ doneAfter: 3 })
    poller.start()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(seen).toEqual([1, 2, 3])
    expect(calls).toHaveLength(3)
    expect(poller.running).toBe(false)
    expect(visibility.listenerCount).toBe(0)
  })

  it('pauses while the page is hidden and goes on when it is shown again', async () => {
    const { poller, calls, visibility } = setUp()
    poller.start()
    await vi.advanceTimersByTimeAsync(1_100)
    const before = calls.length
    visibility.set(true)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(calls.length).toBe(before)
    visibility.set(false)
    await vi.advanceTimersByTimeAsync(600)
    expect(calls.length).toBeGreaterThan(before)
    poller.stop()
  })

  it('drops an answer that arrives after stop and asks no more', async () => {
    const { poller, calls, seen } = setUp({ delayMs: 300 })
    poller.start()
    await vi.advanceTimersByTimeAsync(100)
    poller.stop()
    await vi.advanceTimersByTimeAsync(5_000)
    expect(calls).toHaveLength(1)
    expect(seen).toEqual([])
  })

  it('keeps polling after a failed request and reports it', async () => {
    const errors: unknown[] = []
    let n = 0
    const poller = createPoller({
      fetch: async () => {
        n += 1
        if (n === 1) throw new Error('down')
        return n
      },
      onData: () => undefined,
      onError: (e) => errors.push(e),
      isDone: (v) => v >= 2,
      visibility: new FakeVisibility(),
    })
    poller.start()
    await vi.advanceTimersByTimeAsync(2_000)
    expect(errors).toHaveLength(1)
    expect(n).toBe(2)
    expect(poller.running).toBe(false)
  })
})
