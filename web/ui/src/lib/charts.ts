// Chart options of the task page, built from the view data of report.ts.
import type { ChartOption } from '../components/EChart.vue'
import { formatRate } from './format'
import { CARD_STATE, type CheckCard, type RateBar, type ScaleFigure, type Slice } from './report'

const GREEN = '#67c23a'
const RED = '#f56c6c'
const GREY = '#c0c4cc'
const BLUE = '#409eff'
const ORANGE = '#e6a23c'

const title = (text: string) => ({ text, left: 'center', top: 0, textStyle: { fontSize: 13, fontWeight: 600 } })

// The plot keeps its axis labels inside the chart: the grid shrinks to make room for them.
const grid = (g: { left?: number; right?: number; top?: number; bottom?: number }) => ({
  left: 4,
  right: 12,
  top: 30,
  bottom: 4,
  ...g,
  outerBoundsMode: 'same' as const,
  outerBoundsContain: 'axisLabel' as const,
})

/**
 * The option as drawn in a chart `width` pixels wide: the title, the legend entries and the
 * category labels cut to fit with an ellipsis instead of running past the edge or into the plot.
 */
export function fitOption(option: ChartOption, width: number): ChartOption {
  const w = Math.max(120, Math.floor(width))
  const fitted: Record<string, unknown> = { ...option }
  const fitTitle = (t: Record<string, unknown>) => ({
    ...t,
    textStyle: { ...(t.textStyle as object), width: w - 16, overflow: 'truncate', ellipsis: '…' },
  })
  const fitAxis = (a: Record<string, unknown>) =>
    a.type === 'category'
      ? { ...a, axisLabel: { ...(a.axisLabel as object), width: Math.round(w * 0.32), overflow: 'truncate', ellipsis: '…' } }
      : a
  const each = <T>(v: unknown, f: (x: Record<string, unknown>) => T) =>
    Array.isArray(v) ? v.map((x) => f(x as Record<string, unknown>)) : v ? f(v as Record<string, unknown>) : v
  fitted.title = each(option.title, fitTitle)
  fitted.yAxis = each(option.yAxis, fitAxis)
  fitted.xAxis = each(option.xAxis, fitAxis)
  fitted.legend = each(option.legend, (l) => ({
    ...l,
    textStyle: { ...(l.textStyle as object), width: Math.max(48, Math.round(w * 0.3)), overflow: 'truncate', ellipsis: '…' },
  }))
  return fitted as ChartOption
}

export function overviewOption(cards: CheckCard[]): ChartOption {
  return {
    title: title('检测项结果'),
    tooltip: { trigger: 'item' },
    grid: grid({ bottom: 10 }),
    xAxis: { type: 'value', show: false, max: 1 },
    yAxis: { type: 'category', inverse: true, data: cards.map((c) => c.check.name), axisTick: { show: false } },
    series: [
      {
        type: 'bar',
        barWidth: 14,
        data: cards.map((c) => ({
          value: 1,
          name: c.statusText,
          itemStyle: { color: c.state === 'pass' ? GREEN : c.state === 'fail' ? RED : c.state === 'unknown' ? ORANGE : GREY },
          label: { show: true, position: 'insideLeft', color: '#fff', formatter: CARD_STATE[c.state].text },
        })),
        tooltip: { formatter: (p: unknown) => `${(p as { name: string }).name}` },
      },
    ],
  } as ChartOption
}

export function ratesOption(bars: RateBar[]): ChartOption {
  const max = Math.max(0.01, ...bars.flatMap((b) => [b.rate, b.tolerance ?? 0])) * 1.2
  return {
    title: title('损坏率与重复率（竖线为容差）'),
    tooltip: { trigger: 'item', formatter: (p: unknown) => formatRate((p as { value: number }).value) },
    // The bar's own figure sits right of it, so the plot leaves it room.
    grid: grid({ right: 52 }),
    xAxis: { type: 'value', max, axisLabel: { formatter: (v: number) => formatRate(v), hideOverlap: true } },
    // The tolerance is named under the bar's name, not on its line, where it would cross the figures.
    yAxis: {
      type: 'category',
      inverse: true,
      data: bars.map((b) => (b.tolerance === null ? b.name : `${b.name}\n容差 ${formatRate(b.tolerance)}`)),
      axisLabel: { lineHeight: 14 },
    },
    series: bars.map((b, index) => ({
      type: 'bar',
      stack: 'rate',
      barWidth: 16,
      data: bars.map((_, i) =>
        i === index ? { value: b.rate, itemStyle: { color: b.tolerance === null ? BLUE : b.rate <= b.tolerance ? GREEN : RED } } : null,
      ),
      label: { show: true, position: 'right', formatter: (p: { value: number }) => formatRate(p.value) },
      markLine:
        b.tolerance === null
          ? undefined
          : {
              symbol: 'none',
              silent: true,
              lineStyle: { color: '#e6a23c', type: 'dashed', width: 2 },
              label: { show: false },
              data: [{ xAxis: b.tolerance }],
            },
    })),
  } as ChartOption
}

export function pieOption(name: string, slices: Slice[]): ChartOption {
  return {
    title: title(name),
    tooltip: { trigger: 'item', formatter: '{b}：{c}（{d}%）' },
    legend: { type: 'scroll', bottom: 0, itemWidth: 10, itemHeight: 10, textStyle: { fontSize: 11 } },
    series: [
      {
        type: 'pie',
        radius: ['35%', '62%'],
        center: ['50%', '52%'],
        label: { show: false },
        data: slices,
      },
    ],
  }
}

export function scaleOption(scale: ScaleFigure): ChartOption {
  const within = scale.value >= scale.min && scale.value <= scale.max
  // A range spanning orders of magnitude is drawn on a log axis, so a small value stays visible.
  const log = scale.value > 0 && scale.min > 0 && Math.max(scale.max, scale.value) / Math.min(scale.min, scale.value) >= 100
  const top = Math.max(scale.max, scale.value) * 1.15 || 1
  const bottom = log ? Math.min(scale.min, scale.value) / 2 : 0
  return {
    title: title(`数据规模（${scale.unit}，阴影为申报范围）`),
    tooltip: { trigger: 'item', formatter: `${scale.value} ${scale.unit}` },
    grid: grid({ right: 16 }),
    xAxis: log
      ? { type: 'log', min: bottom, max: top, logBase: 10, axisLabel: { hideOverlap: true } }
      : { type: 'value', max: top, axisLabel: { hideOverlap: true } },
    // The figure is named beside the axis: a label at the bar's end is cut off when the bar reaches
    // the plot's edge, and one inside does not fit a short bar.
    yAxis: { type: 'category', data: [`数据总量\n${scale.value} ${scale.unit}`], axisLabel: { lineHeight: 14 } },
    series: [
      // On a log axis a bar grows from 1, not from the axis' start: an invisible bar stacked below
      // the figure's bar makes it start where the axis does.
      ...(log
        ? [{ type: 'bar' as const, stack: 'scale', barWidth: 18, silent: true, itemStyle: { color: 'transparent' }, tooltip: { show: false }, data: [bottom] }]
        : []),
      {
        type: 'bar',
        stack: 'scale',
        barWidth: 18,
        data: [{ value: log ? scale.value - bottom : scale.value, itemStyle: { color: within ? GREEN : RED } }],
        markArea: {
          silent: true,
          itemStyle: { color: 'rgba(64, 158, 255, 0.12)' },
          data: [[{ xAxis: scale.min }, { xAxis: scale.max }]],
        },
      },
    ],
  } as ChartOption
}
