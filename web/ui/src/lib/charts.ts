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

export function overviewOption(cards: CheckCard[]): ChartOption {
  return {
    title: title('检测项结果'),
    tooltip: { trigger: 'item' },
    grid: { left: 70, right: 20, top: 30, bottom: 10 },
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
    grid: { left: 60, right: 30, top: 30, bottom: 20 },
    xAxis: { type: 'value', max, axisLabel: { formatter: (v: number) => formatRate(v) } },
    yAxis: { type: 'category', inverse: true, data: bars.map((b) => b.name) },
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
              label: { formatter: `容差 ${formatRate(b.tolerance)}`, position: 'insideEndTop', fontSize: 10 },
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
    grid: { left: 60, right: 30, top: 30, bottom: 20 },
    xAxis: log ? { type: 'log', min: bottom, max: top, logBase: 10 } : { type: 'value', max: top },
    yAxis: { type: 'category', data: ['数据总量'] },
    series: [
      {
        type: 'bar',
        barWidth: 18,
        data: [{ value: scale.value, itemStyle: { color: within ? GREEN : RED } }],
        label: { show: true, position: 'right', formatter: `${scale.value} ${scale.unit}` },
        markArea: {
          silent: true,
          itemStyle: { color: 'rgba(64, 158, 255, 0.12)' },
          data: [[{ xAxis: scale.min }, { xAxis: scale.max }]],
        },
      },
    ],
  } as ChartOption
}
