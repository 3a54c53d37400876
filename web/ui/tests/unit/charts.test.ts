// The chart options drawn by the real ECharts (server-side SVG rendering) at the widths a chart
// card has: every text must lie inside the chart and no two may overlap.
import { describe, expect, it } from 'vitest'
import * as echarts from 'echarts'
import { fitOption, overviewOption, pieOption, ratesOption, scaleOption } from '../../src/lib/charts'
import { checkCards, suffixMix, suffixOf } from '../../src/lib/report'
import type { ChartOption } from '../../src/components/EChart.vue'
import type { ModuleResult } from '../../src/api/client'

interface Box {
  text: string
  x: number
  y: number
  w: number
  h: number
}

function textBoxes(option: ChartOption, width: number, height = 220): Box[] {
  const chart = echarts.init(null, null, { renderer: 'svg', ssr: true, width, height })
  try {
    chart.setOption(fitOption(option, width) as echarts.EChartsOption)
    const boxes: Box[] = []
    for (const el of (chart.getZr() as any).storage.getDisplayList(true)) {
      const text = el.style?.text
      if (typeof text !== 'string' || !text.trim() || el.ignore || el.invisible || el.style.opacity === 0) continue
      const r = el.getBoundingRect().clone()
      const t = el.getComputedTransform()
      if (t) r.applyTransform(t)
      // What a clip path (a scrolling legend's window) hides is not drawn.
      let [x0, y0, x1, y1] = [r.x, r.y, r.x + r.width, r.y + r.height]
      for (const clip of el.__clipPaths ?? []) {
        const c = clip.getBoundingRect().clone()
        const ct = clip.getComputedTransform()
        if (ct) c.applyTransform(ct)
        ;[x0, y0, x1, y1] = [Math.max(x0, c.x), Math.max(y0, c.y), Math.min(x1, c.x + c.width), Math.min(y1, c.y + c.height)]
      }
      if (x1 - x0 > 1 && y1 - y0 > 1) boxes.push({ text, x: x0, y: y0, w: x1 - x0, h: y1 - y0 })
    }
    return boxes
  } finally {
    chart.dispose()
  }
}

function layoutFaults(boxes: Box[], width: number, height = 220): string[] {
  const faults: string[] = []
  for (const b of boxes) {
    if (b.x < -0.5 || b.y < -0.5 || b.x + b.w > width + 0.5 || b.y + b.h > height + 0.5) faults.push(`"${b.text}" is cut off`)
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i]
      const b = boxes[j]
      const overlap = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x) > 1 && Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y) > 1
      if (overlap) faults.push(`"${a.text}" overlaps "${b.text}"`)
    }
  }
  return faults
}

const modules: ModuleResult[] = [
  { check_code: 'scale', status: 'normal', message: '', metrics: { total_size: 12, unit: 'MB', min: 1, max: 50 }, issues: [] },
  { check_code: 'modality', status: 'suspicious', message: '', metrics: {}, issues: [] },
  { check_code: 'quality', status: 'abnormal', message: '', metrics: {}, issues: [] },
] as ModuleResult[]

const longSlices = Array.from({ length: 8 }, (_, i) => ({ name: `.a-very-long-extension-name-${i}`, value: 10 - i }))

const CHARTS: [string, ChartOption][] = [
  ['overview', overviewOption(checkCards(modules, null))],
  [
    'rates near their tolerances',
    ratesOption([
      { name: '损坏率', rate: 0.0612, tolerance: 0.05 },
      { name: '重复率', rate: 0.0904, tolerance: 0.1 },
    ]),
  ],
  ['a rate far above its tolerance', ratesOption([{ name: '损坏率', rate: 1, tolerance: 0.001 }])],
  ['scale above the declared range', scaleOption({ value: 73.123456, min: 0.01, max: 50, unit: 'MB' })],
  ['scale on a log axis', scaleOption({ value: 0.0004, min: 10, max: 100000, unit: 'GB' })],
  ['suffix pie with long names', pieOption('问题文件的后缀', longSlices)],
  ['modality pie', pieOption('检测文件的模态', [{ name: '文本', value: 3 }, { name: '图像', value: 2 }])],
]

describe('chart labels', () => {
  it.each(CHARTS.flatMap(([name, option]) => [260, 560].map((width) => [name, width, option] as const)))(
    '%s at %i px: inside the chart, none overlapping',
    (_name, width, option) => {
      const boxes = textBoxes(option, width)
      expect(boxes.length).toBeGreaterThan(1)
      expect(layoutFaults(boxes, width)).toEqual([])
    },
  )

  it('shows every figure that matters', () => {
    const texts = (option: ChartOption) => textBoxes(option, 260).map((b) => b.text).join(' | ')
    expect(texts(ratesOption([{ name: '损坏率', rate: 0.0612, tolerance: 0.05 }]))).toMatch(/6\.12%.*容差 5%|容差 5%.*6\.12%/)
    expect(texts(scaleOption({ value: 73.5, min: 0.01, max: 50, unit: 'MB' }))).toContain('73.5 MB')
  })
})

describe('the scale bar', () => {
  // The bar runs from the axis' start to the value: on a log axis a bar starts at 1 by itself, so a
  // value below 1 drew as a bar reaching from the value up to 1.
  it.each([
    ['a value below 1 on a log axis', { value: 0.043256, min: 0.01, max: 50, unit: 'MB' }],
    ['a value above 1 on a log axis', { value: 5000, min: 10, max: 100000, unit: 'GB' }],
    ['a linear axis', { value: 12, min: 1, max: 50, unit: 'MB' }],
  ])('%s', (_name, scale) => {
    const width = 400
    const chart = echarts.init(null, null, { renderer: 'svg', ssr: true, width, height: 220 })
    try {
      const option = scaleOption(scale)
      chart.setOption(fitOption(option, width) as echarts.EChartsOption)
      const axisMin = (option.xAxis as { min?: number }).min ?? 0
      const bars = (chart.getZr() as any).storage
        .getDisplayList(true)
        .filter((el: any) => el.type === 'rect' && ['#67c23a', '#f56c6c'].includes(el.style?.fill))
      expect(bars).toHaveLength(1)
      const r = bars[0].getBoundingRect().clone()
      const t = bars[0].getComputedTransform()
      if (t) r.applyTransform(t)
      const start = chart.convertToPixel({ xAxisIndex: 0 }, axisMin) as number
      const end = chart.convertToPixel({ xAxisIndex: 0 }, scale.value) as number
      expect(Math.abs(r.x - start)).toBeLessThan(1.5)
      expect(Math.abs(r.x + r.width - end)).toBeLessThan(1.5)
    } finally {
      chart.dispose()
    }
  })
})

describe('suffix of a finding path', () => {
  it.each([
    ['annotations.jsonl:100', '.jsonl'],
    ['dir/records.json#2', '.json'],
    ['dir.v2/IMG_0001.JPG', '.jpg'],
    ['a\\b\\clip.mp4', '.mp4'],
    ['data/README', '（无后缀）'],
    ['.hidden', '（无后缀）'],
    ['notes.v2.txt', '.txt'],
  ])('%s → %s', (path, suffix) => expect(suffixOf(path)).toBe(suffix))

  it('counts each file once, however many of its records have findings', () => {
    const issue = (file_path: string) => ({ severity: 'error', issue_code: 'type_mismatch', detail: '', file_path, field_path: null })
    const withIssues = [
      { check_code: 'schema', status: 'abnormal', message: '', metrics: {}, issues: ['a.jsonl:1', 'a.jsonl:2', 'a.jsonl:9', 'b.json#0', 'c.json'].map(issue) },
    ] as unknown as ModuleResult[]
    expect(suffixMix(withIssues)).toEqual([
      { name: '.json', value: 2 },
      { name: '.jsonl', value: 1 },
    ])
  })
})
