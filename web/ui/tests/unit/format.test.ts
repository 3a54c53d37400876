import { afterEach, describe, expect, it } from 'vitest'
import {
  formatBytes,
  formatDuration,
  formatRate,
  listVerdict,
  localDayBoundUtc,
  parseServerTime,
  taskDurationMs,
  taskVerdict,
  SUMMARY_FAIL,
  SUMMARY_PASS,
} from '../../src/lib/format'

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [10 * 1024 * 1024 + 512 * 1024, '10.5 MB'],
    [150 * 1024 ** 3, '150 GB'],
    [21_474_836_480, '20 GB'],
    [107_374_182_400, '100 GB'],
    [3 * 1024 ** 5, '3072 TB'],
    [-1, '—'],
    [Number.NaN, '—'],
    [null, '—'],
  ])('%s → %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text))
})

describe('formatDuration', () => {
  it.each([
    [0, '不到 1 秒'],
    [999, '不到 1 秒'],
    [45_000, '45 秒'],
    [125_400, '2 分 5 秒'],
    [3_603_000, '1 小时 0 分 3 秒'],
    [-5, '—'],
    [null, '—'],
  ])('%s ms → %s', (ms, text) => expect(formatDuration(ms)).toBe(text))
})

describe('formatRate', () => {
  it.each([
    [0, '0%'],
    [0.05, '5%'],
    [0.012345, '1.23%'],
    [1e-6, '0%'],
    [1, '100%'],
    [null, '—'],
  ])('%s → %s', (rate, text) => expect(formatRate(rate)).toBe(text))
})

describe('server times', () => {
  it('reads zone-less times as UTC, with or without fraction', () => {
    expect(parseServerTime('2026-01-02T03:04:05')?.toISOString()).toBe('2026-01-02T03:04:05.000Z')
    expect(parseServerTime('2026-01-02T03:04:05.123456')?.toISOString()).toBe('2026-01-02T03:04:05.123Z')
    expect(parseServerTime('2026-01-02 03:04:05')?.toISOString()).toBe('2026-01-02T03:04:05.000Z')
    expect(parseServerTime('2026-01-02T03:04:05Z')?.toISOString()).toBe('2026-01-02T03:04:05.000Z')
    expect(parseServerTime('garbage')).toBeNull()
    expect(parseServerTime(null)).toBeNull()
  })

  it('measures a task from its start to its end, or to now while it runs', () => {
    expect(taskDurationMs('2026-01-02T03:04:05', '2026-01-02T03:05:07.5')).toBe(62_500)
    const now = Date.parse('2026-01-02T03:04:15Z')
    expect(taskDurationMs('2026-01-02T03:04:05', null, now)).toBe(10_000)
    expect(taskDurationMs(null, null, now)).toBeNull()
  })
})

describe('taskVerdict', () => {
  it.each([
    ['pending', '', undefined, null],
    ['running', '', undefined, null],
    ['failed', 'task execution failed: boom', undefined, 'error'],
    ['success', SUMMARY_PASS, undefined, 'pass'],
    ['success', SUMMARY_FAIL, undefined, 'fail'],
    // The report's flag wins over the summary text.
    ['success', SUMMARY_PASS, false, 'fail'],
    ['success', '', true, 'pass'],
    ['success', '', undefined, null],
  ] as const)('%s / %s / %s → %s', (status, summary, flag, verdict) =>
    expect(taskVerdict(status, summary, flag)).toBe(verdict),
  )
})

describe('listVerdict', () => {
  it.each([
    ['success', 'pass', '', 'pass'],
    ['success', 'fail', '', 'fail'],
    // the server could not tell: its own state, not a guess from the summary
    ['success', null, SUMMARY_PASS, 'unknown'],
    // a server that sends no verdict: read from the summary, else unknown
    ['success', undefined, SUMMARY_FAIL, 'fail'],
    ['success', undefined, 'something else', 'unknown'],
    ['failed', null, 'task execution failed: x', 'error'],
    ['running', null, '', null],
    ['pending', undefined, '', null],
  ] as const)('%s with verdict %s and summary "%s" → %s', (status, verdict, summary, expected) => {
    const row: { status: string; summary: string; verdict?: string | null } = { status, summary }
    if (verdict !== undefined) row.verdict = verdict
    expect(listVerdict(row)).toBe(expected)
  })
})

describe('localDayBoundUtc', () => {
  const saved = process.env.TZ
  afterEach(() => {
    process.env.TZ = saved
  })

  it.each([
    ['UTC', '2026-03-10', '2026-03-10T00:00:00', '2026-03-10T23:59:59.999'],
    ['Asia/Shanghai', '2026-03-10', '2026-03-09T16:00:00', '2026-03-10T15:59:59.999'],
    ['America/New_York', '2026-03-08', '2026-03-08T05:00:00', '2026-03-09T03:59:59.999'],
    ['Asia/Shanghai', '2026-01-01', '2025-12-31T16:00:00', '2026-01-01T15:59:59.999'],
  ])('in %s the day %s runs from %s to %s', (tz, day, first, last) => {
    process.env.TZ = tz
    expect(localDayBoundUtc(day, false)).toBe(first)
    expect(localDayBoundUtc(day, true)).toBe(last)
  })

  it.each(['2026-02-30', '2026-3-1', '', 'yesterday'])('refuses "%s"', (day) => {
    expect(localDayBoundUtc(day, false)).toBeNull()
  })
})
