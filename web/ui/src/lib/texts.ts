// Chinese display texts for the machine texts the server sends (event types, issue codes, tool and
// validation messages). Every function answers the raw text when it knows no better one, so a new
// code still shows; callers keep the raw text beside the display text as its detail.

const CHECK_TEXT: Record<string, string> = {
  scale: '数据规模',
  modality: '数据模态',
  quality: '文件质量',
  duplicate: '数据重复',
  schema: '元数据',
}

function checkText(code: unknown): string {
  return typeof code === 'string' ? (CHECK_TEXT[code] ?? code) : '检测项'
}

const PHASE_TEXT: Record<string, string> = {
  dataset_hash: '计算数据集哈希',
  text_inspection: '文本检查',
  media_inspection: '媒体检查',
  scan: '扫描文件',
  video: '视频',
  image: '图像',
  audio: '音频',
  text: '文本',
  media: '媒体文件',
}

/** The display text of a stage or a check's phase ("dataset_hash", "video"); the raw text when unknown. */
export function phaseText(phase: string | null | undefined): string {
  if (!phase) return ''
  return PHASE_TEXT[phase] ?? phase
}

// ---------------------------------------------------------------------------------------------
// Events

const EVENT_TEXT: Record<string, string> = {
  task_created: '任务已创建',
  task_started: '任务开始',
  scanned: '文件扫描完成',
  module_started: '检测项开始',
  module_progress: '检测进度',
  module_finished: '检测项完成',
  task_progress: '任务进度',
  report_building: '正在生成检测报告',
  report_generated: '检测报告已生成',
  report_encrypted: '加密报告已生成',
  report_encrypt_skipped: '加密报告未生成',
  report_ready: '报告就绪',
  task_finished: '任务完成',
  task_failed: '任务失败',
  task_cancelled: '任务已取消',
}

/** The event types whose message is a JSON progress document. */
export const PROGRESS_EVENT_TYPES: ReadonlySet<string> = new Set(['module_started', 'module_progress', 'task_progress'])

/** Every event type this file has a text for. */
export function knownEventTypes(): string[] {
  return Object.keys(EVENT_TEXT)
}

function jsonObject(text: string | undefined): Record<string, unknown> | null {
  if (!text || !text.trimStart().startsWith('{')) return null
  try {
    const doc = JSON.parse(text)
    return doc && typeof doc === 'object' && !Array.isArray(doc) ? (doc as Record<string, unknown>) : null
  } catch {
    return null
  }
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null)

function percentText(p: number): string {
  return `${Number(p.toFixed(2))}%`
}

/** A progress document as a sentence: "文件质量检测：已完成 12 / 40（31.25%），阶段：视频，视频文件 2 / 5". */
export function progressSentence(doc: Record<string, unknown>): string {
  const what = typeof doc.check_code === 'string' ? `${checkText(doc.check_code)}检测` : phaseText(String(doc.phase ?? '')) || '任务'
  const completed = num(doc.completed)
  const total = num(doc.total)
  const percent = num(doc.percent)
  const parts: string[] = []
  if (completed !== null && total !== null && total > 0) parts.push(`已完成 ${completed} / ${total}`)
  else if (completed !== null && total === null) parts.push(`已完成 ${completed}`)
  let line = `${what}：${parts.join('') || '进行中'}`
  if (percent !== null) line += `（${percentText(percent)}）`
  if (typeof doc.check_code === 'string' && typeof doc.phase === 'string' && doc.phase) line += `，阶段：${phaseText(doc.phase)}`
  const videoTotal = num(doc.total_video_files)
  const videoDone = num(doc.completed_video_files)
  if (videoTotal !== null && videoTotal > 0) {
    line += `，视频文件 ${videoDone ?? 0} / ${videoTotal}`
    const active = num(doc.active_video_files)
    if (active) line += `（${active} 个解码中）`
  }
  return line
}

const FINISHED_MESSAGE = /^(scale|modality|quality|duplicate|schema) done$/

function failureReasonText(reason: string): string {
  const text = reason.trim()
  if (text === 'task cancelled because the application is shutting down') return '程序关闭，任务被中断'
  if (text === 'task cancelled by user') return '任务已被用户取消'
  if (text === 'task is no longer running') return '任务已不在运行状态'
  if (text === 'task queue state could not be persisted') return '任务队列状态保存失败'
  let m = /^task execution failed: ([\s\S]*)$/.exec(text)
  if (m) return `执行出错：${detailText(m[1])}`
  m = /^task enqueue failed: ([\s\S]*)$/.exec(text)
  if (m) return `任务入队失败：${detailText(m[1])}`
  return detailText(text)
}

/**
 * The display text of an event: with its message, one sentence ("文件扫描完成，共 12 个文件",
 * "文件质量检测：已完成 12 / 40（30%）"); without, the short name of the type. A progress document is
 * never shown as JSON. An unknown type answers the raw type.
 */
export function eventText(eventType: string, message?: string): string {
  const name = EVENT_TEXT[eventType]
  if (message === undefined || !name) return name ?? eventType
  const msg = message.trim()
  switch (eventType) {
    case 'task_started':
      return '任务开始'
    case 'scanned': {
      const m = /all=(\d+)/.exec(msg)
      return m ? `文件扫描完成，共 ${m[1]} 个文件` : name
    }
    case 'module_started': {
      const doc = jsonObject(msg)
      if (!doc) return name
      const total = num(doc.total)
      return `开始${checkText(doc.check_code)}检测${total ? `（共 ${total} 项）` : ''}`
    }
    case 'module_progress':
    case 'task_progress': {
      const doc = jsonObject(msg)
      return doc ? progressSentence(doc) : name
    }
    case 'module_finished': {
      const m = FINISHED_MESSAGE.exec(msg)
      return m ? `${checkText(m[1])}检测完成` : name
    }
    case 'report_encrypt_skipped': {
      const m = /^encrypt report skipped: ([\s\S]*)$/.exec(msg)
      return m && m[1] ? `${name}：${detailText(m[1])}` : name
    }
    case 'task_finished':
      return msg ? `${name}${msg.startsWith('检测完成，') ? msg.slice(4) : `：${msg}`}` : name
    case 'task_failed':
      return msg ? `${name}：${failureReasonText(msg)}` : name
    case 'task_cancelled':
      return msg && msg !== 'task cancelled by user' ? `${name}：${failureReasonText(msg)}` : name
    default:
      return name
  }
}

/** A task's summary as shown in lists: a failed task's reason in words; the raw summary otherwise. */
export function taskSummaryText(status: string, summary: string): string {
  return status === 'failed' && summary ? failureReasonText(summary) : summary
}

/**
 * The raw message worth showing under an event's display text: none for a progress document (its
 * sentence says it all), for a message in Chinese words, or for one the display text holds word for word.
 */
export function eventDetail(eventType: string, message: string): string {
  const msg = message.trim()
  if (!msg || PROGRESS_EVENT_TYPES.has(eventType) || jsonObject(msg)) return ''
  // A message in Chinese words is already its own display text.
  if (!/[A-Za-z]/.test(msg)) return ''
  const shown = eventText(eventType, message)
  return shown.includes(msg) ? '' : msg
}

// ---------------------------------------------------------------------------------------------
// Issue codes

const ISSUE_CODE_TEXT: Record<string, string> = {
  // pipeline and scan
  module_execution_failed: '检测项执行出错',
  dataset_scan_failed: '扫描数据集时出错',
  // scale, modality, duplicate
  extension_mismatch: '扩展名不在申报模态范围内',
  duplicate_file: '重复文件',
  // record validation
  required_missing: '缺少必填字段',
  type_mismatch: '字段类型不符',
  min_length_violation: '长度小于最小长度',
  max_length_violation: '长度超过最大长度',
  enum_violation: '取值不在可选范围内',
  pattern_violation: '取值不符合格式规则',
  invalid_pattern_rule: '清单中的格式规则无效',
  minimum_violation: '数值小于最小值',
  maximum_violation: '数值大于最大值',
  // text inspection
  text_read_failed: '文本读取或解码失败',
  file_read_failed: '文件读取失败',
  json_parse_failed: 'JSON 解析失败',
  jsonl_parse_failed: 'JSONL 行解析失败',
  // media format
  media_format_invalid: '媒体格式不符或不受支持',
  media_format_unknown: '无法确定媒体格式',
  media_format_mismatch: '内容格式与扩展名不符',
  media_format_missing: '未能识别容器格式',
  media_stream_missing: '没有音频或视频流',
  media_signature_unknown: '无法识别的媒体文件',
  media_modality_unknown: '无法确定媒体模态',
  media_probe_failed: '格式探测失败',
  media_probe_timeout: '格式探测超时',
  media_probe_invalid_output: '格式探测结果无法解析',
  media_probe_unexpected_error: '格式探测时发生意外错误',
  media_tool_missing: '缺少媒体检测工具',
  // media integrity
  media_corrupted: '媒体文件已损坏',
  media_integrity_unknown: '无法确认媒体完整性',
  media_decode_failed: '媒体解码失败',
  media_decode_timeout: '解码超时',
  media_decode_process_failed: '解码进程运行失败',
  media_decode_unexpected_error: '解码时发生意外错误',
  media_decoder_unsupported: '没有可用的解码器',
  image_decode_failed: '图像解码失败',
  image_resource_limit: '图像超出处理上限',
  dicom_read_failed: 'DICOM 文件读取失败',
  dicom_decode_failed: 'DICOM 图像解码失败',
  dicom_decoder_unsupported: '不支持的 DICOM 编码',
  dicom_pixel_data_missing: 'DICOM 文件没有图像数据',
  dicom_resource_limit: 'DICOM 图像超出处理上限',
}

/** Every issue code this file has a text for. */
export function knownIssueCodes(): string[] {
  return Object.keys(ISSUE_CODE_TEXT)
}

/** The display text of an issue code; the raw code when unknown. */
export function issueCodeText(code: string): string {
  return ISSUE_CODE_TEXT[code] ?? code
}

// ---------------------------------------------------------------------------------------------
// Details: validation and check messages, media verdicts, tool error lines

type Rule = [RegExp, (m: RegExpExecArray) => string]

const MODAL_WORD: Record<string, string> = { image: '图像', audio: '音频', video: '视频', other: '其他' }

const OS_ERROR: Rule[] = [
  [/No such file or directory/i, () => '文件不存在'],
  [/Permission denied|Operation not permitted/i, () => '没有访问权限'],
  [/Is a directory/i, () => '这是一个目录'],
  [/Input\/output error/i, () => '磁盘读写错误'],
  [/Too many open files/i, () => '打开的文件过多'],
]

function osErrorText(text: string): string {
  for (const [re, fn] of OS_ERROR) {
    const m = re.exec(text)
    if (m) return fn(m)
  }
  return text
}

const JSON_ERROR: [RegExp, string][] = [
  [/^expecting a value$/, '此处应为一个值'],
  [/^expecting a property name in double quotes$/, '此处应为双引号括起的键名'],
  [/^expecting ':' after a property name$/, '键名后缺少冒号'],
  [/^expecting ',' or '\}' in an object$/, '对象中缺少逗号或右花括号'],
  [/^expecting ',' or '\]' in an array$/, '数组中缺少逗号或右方括号'],
  [/^extra data after the JSON value$/, 'JSON 值之后还有多余内容'],
  [/^unterminated string$/, '字符串没有结束引号'],
  [/^invalid control character in a string$/, '字符串中有非法控制字符'],
  [/^invalid \\u escape$/, '无效的 \\u 转义'],
  [/^invalid escape sequence$/, '无效的转义序列'],
  [/^invalid number$/, '无效的数字'],
  [/^nesting deeper than \d+ levels$/, '嵌套层级过深'],
  [/^unexpected byte order mark$/, '文件以字节顺序标记（BOM）开头'],
]

/** A JSON reader's message ("expecting a value at line 1 column 4 (byte 3)") in words; null for any other text. */
function jsonErrorText(text: string): string | null {
  const m = /^(.*?)(?: at line (\d+) column (\d+) \(byte \d+\))?$/s.exec(text)
  if (!m) return null
  for (const [re, words] of JSON_ERROR) {
    if (re.test(m[1])) return m[2] ? `${words}（第 ${m[2]} 行第 ${m[3]} 列）` : words
  }
  return null
}

const SCAN_OPERATION: Record<string, string> = { stat: '读取文件信息', scandir: '列出目录', is_dir: '判断目录', open: '打开', read: '读取' }

// Exact texts and patterns, first match wins. The tool lines come last: they match anywhere in a
// longer message, while the texts above them are the whole message.
const DETAIL_RULES: Rule[] = [
  // record validation
  [/^missing required field: (.+)$/s, (m) => `缺少必填字段：${m[1]}`],
  [/^field type mismatch for (.+)$/s, (m) => `字段类型不符：${m[1]}`],
  [/^value length < minLength\((.*)\)$/s, (m) => `长度小于最小长度 ${m[1]}`],
  [/^value length > maxLength\((.*)\)$/s, (m) => `长度超过最大长度 ${m[1]}`],
  [/^value not in enum: (.*)$/s, (m) => `取值不在可选范围内：${m[1]}`],
  [/^value does not match regex pattern$/, () => '取值不符合格式规则（正则表达式）'],
  [/^invalid pattern rule: (.*)$/s, (m) => `清单中的格式规则（正则表达式）无效：${m[1]}`],
  [/^value < minimum\((.*)\)$/s, (m) => `数值小于最小值 ${m[1]}`],
  [/^value > maximum\((.*)\)$/s, (m) => `数值大于最大值 ${m[1]}`],
  // text inspection
  [/^line (\d+): ([\s\S]*)$/, (m) => `第 ${m[1]} 行：${jsonErrorText(m[2]) ?? detailText(m[2])}`],
  [/^file is not valid UTF-8/, () => '文件不是有效的 UTF-8 编码'],
  [/^cannot open file(?:: (.*))?$/s, (m) => (m[1] ? `无法打开文件：${osErrorText(m[1])}` : '无法打开文件')],
  [/^cannot read file(?:: (.*))?$/s, (m) => (m[1] ? `无法读取文件：${osErrorText(m[1])}` : '无法读取文件')],
  // checks
  [/^duplicate content detected by sha256$/, () => '与其他文件内容相同（SHA-256 一致）'],
  [/^file extension is outside declared range$/, () => '文件扩展名不在申报模态的范围内'],
  [/^module execution failed: ([\s\S]*)$/, (m) => `检测项执行出错：${m[1]}`],
  [/^(stat|scandir|is_dir|open|read) failed: ([\s\S]*)$/, (m) => `扫描时${SCAN_OPERATION[m[1]]}失败：${osErrorText(m[2])}`],
  // media verdicts
  [/^extension (\S+) does not match detected (\w+) format (.+)$/s, (m) => `扩展名 ${m[1] === '<no_ext>' ? '（无）' : m[1]} 与检测到的${MODAL_WORD[m[2]] ?? m[2]}格式 ${m[3]} 不符`],
  [/^media format is inconsistent or unsupported$/, () => '媒体格式不符或不受支持'],
  [/^media format could not be determined$/, () => '无法确定媒体格式'],
  [/^media content could not be fully decoded$/, () => '媒体内容无法完整解码'],
  [/^media integrity check did not complete$/, () => '媒体完整性检查未能完成'],
  [/^container has no audio or video stream$/, () => '容器中没有音频或视频流'],
  [/^file has no recognized media signature$/, () => '文件开头没有可识别的媒体格式标志'],
  [/^ffprobe did not return a container format$/, () => '格式探测未能识别容器格式'],
  [/^ffprobe failed$/, () => '格式探测失败'],
  [/^ffmpeg full decode failed$/, () => '完整解码失败'],
  [/^format probe exceeded (\S+) seconds$/, (m) => `格式探测超过 ${m[1]} 秒仍未完成`],
  [/^full decode exceeded (\S+) seconds$/, (m) => `完整解码超过 ${m[1]} 秒仍未完成`],
  [/^required media tool is unavailable: (.+)$/s, (m) => `缺少所需的媒体工具：${m[1]}`],
  [/^unable to select a decoder for the detected file$/, () => '无法为该文件选择解码器'],
  [/^image contains no decodable frame$/, () => '图像中没有可解码的帧'],
  [/^DICOM file contains no decodable pixel frame$/, () => 'DICOM 文件中没有可解码的图像帧'],
  [/^DICOM file has no image Pixel Data$/, () => 'DICOM 文件没有图像像素数据'],
  [/^ffmpeg process did not stop promptly during cancellation$/, () => '取消时解码进程未能及时停止'],
  // tool and codec error lines, anywhere in the text
  [/moov atom not found/i, () => '缺少 moov 索引，文件不完整'],
  [/Invalid data found when processing input/i, () => '数据无效，无法解析（文件可能已损坏或格式不符）'],
  [/decoder .* not found|unknown decoder|unsupported codec|no decoder|no pixel data decoders|not implemented|does not support|decoder missing/i, () => '没有可用的解码器'],
  [/Could not find codec parameters/i, () => '无法确定编码参数'],
  [/Header missing/i, () => '缺少帧头，数据已损坏'],
  [/Invalid NAL unit|non-existing PPS|missing picture in access unit|decode_slice_header error|error while decoding MB|concealing \d+ DC/i, () => '视频码流损坏'],
  [/Error while decoding stream|Error submitting packet|decode error|decoding error|Failed to decode|decode failed/i, () => '解码时出错，数据已损坏'],
  [/Packet corrupt|corrupt (decoded )?frame|Corrupt JPEG data|corrupt input/i, () => '数据包损坏'],
  [/CRC error|CRC mismatch|checksum mismatch/i, () => '数据校验错误（CRC 不符）'],
  [/truncat|Premature end|partial file|unexpected end|End of file|ends without|ends inside|Stream too short|Not enough data/i, () => '文件不完整，可能被截断'],
  [/Cannot allocate memory|Out of memory|Failed to allocate/i, () => '内存不足'],
  [/No such file or directory/i, () => '文件不存在'],
  [/Permission denied/i, () => '没有访问权限'],
  [/damaged|corrupt|broken/i, () => '数据已损坏'],
  [/Invalid argument/i, () => '参数无效'],
]

/**
 * The display text of a finding's detail or a tool's message: a Chinese sentence for the texts the
 * checks write and the usual tool error lines (values such as field names and bounds kept); the raw
 * text when unknown.
 */
export function detailText(detail: string): string {
  const text = detail.trim()
  if (!text) return detail
  const json = jsonErrorText(text)
  if (json) return `JSON 格式错误：${json}`
  for (const [re, fn] of DETAIL_RULES) {
    const m = re.exec(text)
    if (m) return fn(m)
  }
  return detail
}
