// The manifest preview in rows: the metadata fields flattened with their nesting in the name.
import { dataTypeText } from './format'

export interface FieldRow {
  path: string
  cname: string
  type: string
  required: boolean
  rule: string
}

interface MetadataField {
  ename?: unknown
  cname?: unknown
  data_type?: unknown
  is_require?: unknown
  valueRange?: unknown
  children?: unknown
}

function ruleText(range: unknown): string {
  if (!range || typeof range !== 'object') return ''
  const r = range as Record<string, unknown>
  const parts: string[] = []
  if (r.type === 'pattern' && r.value != null) parts.push(`模式 ${String(r.value)}`)
  else if (r.type === 'enum' && r.value != null) parts.push(`取值 ${String(r.value)}`)
  if (r.minimum != null || r.maximum != null) parts.push(`范围 ${r.minimum ?? '−∞'} – ${r.maximum ?? '+∞'}`)
  if (r.minLength != null || r.maxLength != null) parts.push(`长度 ${r.minLength ?? 0} – ${r.maxLength ?? '∞'}`)
  return parts.join('；')
}

export function fieldRows(metadata: unknown, prefix = ''): FieldRow[] {
  if (!Array.isArray(metadata)) return []
  const rows: FieldRow[] = []
  for (const raw of metadata as MetadataField[]) {
    const path = prefix + String(raw?.ename ?? '')
    rows.push({
      path,
      cname: String(raw?.cname ?? ''),
      type: dataTypeText(raw?.data_type),
      required: raw?.is_require === 1,
      rule: ruleText(raw?.valueRange),
    })
    rows.push(...fieldRows(raw?.children, `${path}.`))
  }
  return rows
}
