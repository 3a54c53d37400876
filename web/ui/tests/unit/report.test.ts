import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import type { FinalReport, ModuleResult } from '../../src/api/client'
import {
  checkCards,
  filterFindings,
  findingRows,
  findingsAsText,
  modalityMix,
  rateBars,
  scaleFigure,
  stageProgress,
  suffixMix,
  timelineEvents,
  taskFigures,
  taskTitle,
  reportShortfallText,
  timingLines,
  verdictChange,
  findingsFromIssues,
  findingsText,
} from '../../src/lib/report'
import type { TaskInfo, TaskManifest } from '../../src/api/client'
import { fieldRows } from '../../src/lib/manifest'
import { BRIDGE_METHODS, callBridge, desktopBridge } from '../../src/lib/bridge'

function module(check_code: string, status: string, metrics: Record<string, unknown> = {}, issues: Partial<ModuleResult['issues'][number]>[] = []): ModuleResult {
  return {
    check_code,
    status,
    message: `${check_code} done`,
    metrics,
    issues: issues.map((i) => ({ severity: 'warn', issue_code: 'x', detail: 'd', file_path: null, field_path: null, ...i })),
  } as ModuleResult
}

const manifest = { scaleMin: 0.01, scaleMax: 50, scaleUnit: 'MB', corruptionTolerance: 0.01, duplicationTolerance: 0.05 }

// Today's example run: three checks report, modality and quality have no result.
const modules = [
  module('scale', 'normal', { total_size: 0.043256, total_bytes: 45357, unit: 'MB', min: 0.01, max: 50, file_count: 5 }),
  module('duplicate', 'abnormal', { total_files: 10, duplicated_files: 2, duplication_rate: 0.2, max_duplicate_cluster: 3 }, [
    { file_path: 'a/x.jsonl', issue_code: 'duplicate_file', detail: 'duplicate content detected by sha256' },
    { file_path: 'a/y.JSONL', issue_code: 'duplicate_file', detail: 'duplicate content detected by sha256' },
  ]),
  module('schema', 'abnormal', { checked_records: 181, mismatch_file_count: 1 }, [
    { severity: 'error', file_path: 'index.json', field_path: 'source.url', issue_code: 'missing_required', detail: 'field\trequired\nhere' },
  ]),
  module('scale', 'abnormal', { total_size: 999 }),
]

describe('checkCards', () => {
  it('makes five cards: results by their verdict, missing checks as not run, the first result per check', () => {
    const cards = checkCards(modules, null, manifest)
    expect(cards.map((c) => [c.check.code, c.state])).toEqual([
      ['scale', 'pass'],
      ['modality', 'absent'],
      ['quality', 'absent'],
      ['duplicate', 'fail'],
      ['schema', 'fail'],
    ])
    expect(cards[0].figures[0]).toEqual({ label: '数据总量', value: '0.043256 MB', bound: '申报范围 0.01 – 50 MB', within: true })
    expect(cards[3].figures[0]).toMatchObject({ value: '20%', bound: '容差 5%', within: false })
    expect(cards[4].figures[1]).toMatchObject({ value: '1', within: false })
    expect(cards[1].figures).toEqual([])
  })

  it("takes the report's section verdict and words when there is a report", () => {
    const report = {
      metric_details: {
        data_scale: { verify_pass: false, verify_desc: '误差超过阈值,检测结果:不通过.', verify_detail: {}, error_details: [] },
      },
    } as unknown as FinalReport
    const [scale] = checkCards(modules, report, manifest)
    expect(scale.state).toBe('fail')
    expect(scale.description).toBe('误差超过阈值,检测结果:不通过.')
  })

  it('gives a check that could not decide its own state, whatever the report says', () => {
    const report = {
      metric_details: {
        file_corruption: { verify_pass: false, verify_desc: '部分文件未完成完整内容检测，检测结果未知。', verify_detail: {}, error_details: [] },
      },
    } as unknown as FinalReport
    const quality = checkCards([module('quality', 'unknown', { corruption_rate: 0 })], report, manifest)[2]
    expect(quality.state).toBe('unknown')
    expect(quality.statusText).toBe('未知')
    expect(quality.description).toBe('部分文件未完成完整内容检测，检测结果未知。')
  })

  it('leaves the tolerance mark off when the manifest figures are unknown', () => {
    const dup = checkCards(modules, null, {})[3]
    expect(dup.figures[0]).toEqual({ label: '重复率', value: '20%', bound: undefined, within: undefined })
  })
})

describe('findings', () => {
  const rows = findingRows(modules)

  it.each([
    [{}, 3],
    [{ check: 'schema' }, 1],
    [{ severity: 'warn' }, 2],
    [{ text: 'SOURCE.URL' }, 1],
    [{ text: '  x.jsonl ' }, 1],
    [{ check: 'duplicate', text: 'index' }, 0],
  ])('filter %j keeps %i rows', (filter, count) => expect(filterFindings(rows, filter)).toHaveLength(count))

  it('copies as one tab-separated line per finding, tabs and line breaks inside values flattened', () => {
    const text = findingsAsText(filterFindings(rows, { check: 'schema' }))
    expect(text.split('\n')).toEqual(['检测项\t级别\t代码\t文件\t字段\t说明', '元数据\terror\tmissing_required\tindex.json\tsource.url\tfield required here'])
  })
})

describe('chart data', () => {
  it('holds each rate against its tolerance', () => {
    expect(rateBars(modules, manifest)).toEqual([{ name: '重复率', rate: 0.2, tolerance: 0.05 }])
    expect(scaleFigure(modules, manifest)).toEqual({ value: 0.043256, min: 0.01, max: 50, unit: 'MB' })
    expect(scaleFigure([], manifest)).toBeNull()
  })

  it('counts suffixes of distinct files in findings, case folded, the tail folded into 其他', () => {
    const many = [module('duplicate', 'abnormal', {}, ['a.jpg', 'b.JPG', 'c.png', 'd', 'e.gif', 'e.gif', 'f.bmp'].map((f) => ({ file_path: f })))]
    expect(suffixMix(many, 3)).toEqual([
      { name: '.jpg', value: 2 },
      { name: '.bmp', value: 1 },
      { name: '其他', value: 3 },
    ])
  })

  it('mixes modalities by the quality counts, else by what the modality check detected', () => {
    const withQuality = [module('quality', 'normal', { checked_text_files: 3, checked_image_files: 0, checked_video_files: 2, skipped_unsupported_files: 1 })]
    expect(modalityMix(withQuality)).toEqual([
      { name: '文本', value: 3 },
      { name: '视频', value: 2 },
      { name: '其他', value: 1 },
    ])
    expect(modalityMix([module('modality', 'normal', { detected_modal_types: ['text', 'image'] })])).toEqual([
      { name: '文本', value: 1 },
      { name: '图像', value: 1 },
    ])
  })
})

describe('manifest figures', () => {
  it('flattens nested metadata fields with their rules', () => {
    const rows = fieldRows([
      { ename: 'doc_id', cname: '文档编号', data_type: 1, is_require: 1, valueRange: { type: 'pattern', value: 'news-[0-9]{6}' } },
      { ename: 'source', data_type: 5, is_require: 0, children: [{ ename: 'url', data_type: 1, valueRange: { minLength: 1, maxLength: 9 } }] },
      { ename: 'score', data_type: 9, valueRange: { minimum: 0 } },
    ])
    expect(rows.map((r) => [r.path, r.type, r.required, r.rule])).toEqual([
      ['doc_id', '字符串', true, '模式 news-[0-9]{6}'],
      ['source', '对象', false, ''],
      ['source.url', '字符串', false, '长度 1 – 9'],
      ['score', '9', false, '范围 0 – +∞'],
    ])
    expect(fieldRows(null)).toEqual([])
  })
})

describe('desktop bridge', () => {
  const full = {
    select_dataset_path: () => ({ ok: true, path: '/data/set' }),
    select_file: () => Promise.resolve({ ok: false, cancelled: true }),
    select_directory: () => Promise.reject(new Error('boom')),
    save_report: () => ({ ok: false, error: '报告文件不存在' }),
  }

  it('is used only when the page got the whole bridge object', () => {
    expect(desktopBridge({ DesktopApi: full })).toBe(full)
    expect(desktopBridge({ DesktopApi: { ...full, save_report: undefined } })).toBeNull()
    expect(desktopBridge({})).toBeNull()
  })

  it('names the methods the desktop program puts on the bridge object', () => {
    const source = readFileSync(resolve(__dirname, '../../../../src/desktop/desktop_bridge.cpp'), 'utf8')
    const list = source.match(/DesktopBridge::methods\(\)\s*\{([\s\S]*?)\n\}/)?.[1] ?? ''
    const names = [...list.matchAll(/"([a-z_]+)"/g)].map((m) => m[1])
    expect(names.sort()).toEqual(Object.keys(BRIDGE_METHODS).sort())
  })

  it('turns every answer into a path, a cancel or an error text', async () => {
    expect(await callBridge(full.select_dataset_path as never)).toEqual({ ok: true, path: '/data/set' })
    expect(await callBridge(full.select_file as never)).toEqual({ ok: false, cancelled: true })
    expect(await callBridge(full.select_directory as never)).toEqual({ ok: false, error: 'boom' })
    expect(await callBridge(full.save_report as never)).toEqual({ ok: false, error: '报告文件不存在' })
    expect(await callBridge((() => ({ ok: true, path: '' })) as never)).toEqual({ ok: false, error: '桌面程序返回了无法识别的结果' })
  })
})

describe('live task events', () => {
  const ev = (event_type: string, event_message = '') => ({ event_type, event_message })

  it.each([
    ['an inspection', [ev('task_started'), ev('task_progress', '{"phase": "text_inspection", "completed": 17933, "total": 30001, "percent": 59.77}')], { label: '文本检查', completed: 17933, total: 30001, percent: 59.77 }],
    ['the dataset hash', [ev('task_progress', '{"phase": "dataset_hash", "completed": 1, "total": 4, "percent": 25.0}')], { label: '计算数据集哈希', completed: 1, total: 4, percent: 25 }],
    ['a check newer than the status', [ev('task_progress', '{"phase": "x"}'), ev('module_started', '{"check_code": "duplicate", "completed": 0, "total": 9, "percent": 0}')], { label: '数据重复检测', completed: 0, total: 9, percent: 0 }],
    ['between checks', [ev('module_finished', 'scale done')], { label: '检测项已完成，准备下一项', completed: null, total: null, percent: null }],
    ['an unreadable document', [ev('task_progress', 'not json')], null],
    ['a document without phase', [ev('task_progress', '{"completed": 1}')], null],
    ['no events yet', [], null],
  ])('reads the stage of %s from the newest event', (_, events, stage) => expect(stageProgress(events)).toEqual(stage))

  it('lists events newest first, progress events only on request', () => {
    const events = [ev('task_started'), ev('module_started'), ev('module_progress'), ev('task_progress'), ev('module_finished')]
    expect(timelineEvents(events, false).map((e) => e.event_type)).toEqual(['module_finished', 'module_started', 'task_started'])
    expect(timelineEvents(events, true, 2).map((e) => e.event_type)).toEqual(['module_finished', 'task_progress'])
  })
})

describe('a task read back from the server', () => {
  const info: TaskInfo = {
    dataset_id: 'DS-1',
    dataset_name: '服务端名称',
    dataset_path: '/data/ds',
    config_path: '/m.json',
    use_crypto: false,
    created_at: '2026-01-01T00:00:00',
    started_at: null,
    finished_at: null,
  }
  const kept: TaskManifest = {
    dataset_name: '新闻语料',
    dataset_id: 'DS-1',
    modal_type: 'text',
    data_scale: { min: 0.01, max: 50 },
    data_scale_unit: 'MB',
    file_corruption_tolerance: 0.01,
    data_duplication_tolerance: 0.05,
  }

  it("takes the manifest figures the server kept, and only the task's dataset name before the run loaded them", () => {
    const figures = taskFigures(kept, info)
    expect(figures).toEqual({ datasetName: '新闻语料', modalType: 'text', scaleMin: 0.01, scaleMax: 50, scaleUnit: 'MB', corruptionTolerance: 0.01, duplicationTolerance: 0.05 })
    expect(taskFigures(null, null)).toEqual({})
    expect(taskFigures(null, info)).toEqual({ datasetName: '服务端名称' })
  })

  it.each([
    ['the dataset name', { datasetName: '新闻语料' }, info, '新闻语料'],
    ["the info's name", {}, info, '服务端名称'],
    ["the info's id", {}, { ...info, dataset_name: null }, 'DS-1'],
    ['a plain word', {}, null, '检测任务'],
  ])('titles the page with %s', (_, figures, i, title) => expect(taskTitle(figures, i, null)).toBe(title))

  it.each([
    [null, null],
    [{ all_total: 600, report_issue_count: 600 }, null],
    [{ all_total: 0, report_issue_count: 0 }, null],
    [{ all_total: 12_500, report_issue_count: 600 }, '报告仅列出前 600 条，全部 12,500 条见此表或导出。'],
  ])('notes a report shorter than the full list: %j', (page, text) => expect(reportShortfallText(page)).toBe(text))
})

describe('timing of a running task', () => {
  const none = { elapsed_seconds: null, phase: null, phase_elapsed_seconds: null, completed: null, total: null, rate_per_second: null, eta_seconds: null }

  it.each([
    ['nothing before the start', none, []],
    ['a check with its rate and time left', { ...none, elapsed_seconds: 125.4, phase: 'quality', phase_elapsed_seconds: 30, completed: 1200, total: 30000, rate_per_second: 40.25, eta_seconds: 716 },
      ['已用时 2 分 5 秒', '当前阶段 文件质量（30 秒）', '进度 1,200 / 30,000', '速度 40.3 项/秒', '预计剩余 11 分 56 秒']],
    ['a stage without counts', { ...none, elapsed_seconds: 3, phase: 'dataset_hash' }, ['已用时 3 秒', '当前阶段 计算数据集哈希']],
    ['a slow phase, no rate yet', { ...none, phase: 'schema', completed: 0, total: 10, rate_per_second: 0, eta_seconds: null }, ['当前阶段 元数据', '进度 0 / 10']],
    ['a rate below one', { ...none, rate_per_second: 0.0456 }, ['速度 0.046 项/秒']],
  ])('%s', (_, timing, lines) => expect(timingLines(timing).map((l) => `${l.label} ${l.value}`)).toEqual(lines))
})

describe('comparison with an earlier run', () => {
  const c = (base_verify_pass: boolean | null, verify_pass: boolean | null, base_status: string | null = null, status: string | null = null) => ({ base_verify_pass, verify_pass, base_status, status })

  it.each([
    [c(false, true, 'abnormal', 'normal'), '不通过 → 通过'],
    [c(true, true, 'normal', 'normal'), '仍为通过'],
    [c(null, false, null, 'abnormal'), '无结果 → 不通过'],
    [c(false, false, 'abnormal', 'unknown'), '不通过 → 结果未知'],
  ])('words %j as %s', (change, text) => expect(verdictChange(change)).toBe(text))
})

describe('findings of an older task', () => {
  it('numbers the stored issue rows and copies them like the full list', () => {
    const list = findingsFromIssues(modules)
    expect(list.map((f) => [f.seq, f.check_code, f.file_path])).toEqual([
      [1, 'duplicate', 'a/x.jsonl'],
      [2, 'duplicate', 'a/y.JSONL'],
      [3, 'schema', 'index.json'],
    ])
    expect(findingsText(list.slice(2))).toBe(findingsAsText(filterFindings(findingRows(modules), { check: 'schema' })))
  })
})
