import { describe, expect, it } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { detailText, eventDetail, eventText, issueCodeText, progressSentence, taskSummaryText } from '../../src/lib/texts'

const SRC = resolve(__dirname, '../../../../src')
const CJK = /[\u4e00-\u9fff]/

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) return sources(path)
    return /\.(cpp|h)$/.test(entry.name) && !/_test\.cpp$/.test(entry.name) ? [path] : []
  })
}

const code = sources(SRC).map((path) => readFileSync(path, 'utf8')).join('\n')

function all(re: RegExp): string[] {
  return [...new Set([...code.matchAll(re)].map((m) => m[1]))].sort()
}

// Event types: the texts of the model's event-type table ({TaskEventType::X, "text"}).
const writtenEvents = all(/\{TaskEventType::[A-Z_]+,\s*"([a-z]+(?:_[a-z]+)*)"\}/g)
// Issue codes: the snake-case literals shaped like one ("…_failed", "…_violation", "duplicate_file").
const ISSUE_SHAPE = /"([a-z][a-z0-9]*(?:_[a-z0-9]+)*_(?:failed|missing|violation|mismatch|unknown|invalid|timeout|limit|unsupported|corrupted|rule|error|output|file))"/g
// Literals of that shape that are not issue codes: bridge and route names, library symbols.
const NOT_ISSUE_CODES = new Set(['select_file', 'upload_browser_dataset_file', 'heif_context_set_maximum_image_size_limit', 'corvane_record_file'])
const writtenCodes = all(ISSUE_SHAPE).filter((c) => !NOT_ISSUE_CODES.has(c) && !writtenEvents.includes(c))

describe('every machine text the server writes has a Chinese text', () => {
  it('finds the texts in the sources', () => {
    // Guards the scan itself: a broken pattern would make the checks below pass on nothing.
    expect(writtenEvents).toEqual(expect.arrayContaining(['task_started', 'module_progress', 'task_progress', 'task_failed', 'report_ready']))
    expect(writtenCodes).toEqual(expect.arrayContaining(['required_missing', 'media_probe_invalid_output', 'module_execution_failed', 'duplicate_file']))
  })

  it.each([...writtenEvents, 'task_cancelled'])('event type %s', (type) => {
    expect(eventText(type)).toMatch(CJK)
  })

  it.each(writtenCodes)('issue code %s', (issueCode) => {
    expect(issueCodeText(issueCode)).toMatch(CJK)
  })

  it('answers the raw text for what it does not know', () => {
    expect(eventText('brand_new_event', 'x')).toBe('brand_new_event')
    expect(issueCodeText('brand_new_code')).toBe('brand_new_code')
    expect(detailText('qwerty zxcv')).toBe('qwerty zxcv')
  })
})

describe('eventText with the message', () => {
  it.each([
    ['task_started', 'task started', '任务开始'],
    ['scanned', 'scanned files: all=1234', '文件扫描完成，共 1234 个文件'],
    ['module_started', '{"check_code": "quality", "completed": 0, "total": 40, "percent": 0}', '开始文件质量检测（共 40 项）'],
    ['module_started', '{"check_code": "schema", "completed": 0, "total": 0, "percent": 100}', '开始元数据检测'],
    ['module_progress', '{"check_code": "duplicate", "completed": 3, "total": 8, "percent": 37.5}', '数据重复检测：已完成 3 / 8（37.5%）'],
    [
      'module_progress',
      '{"check_code": "quality", "completed": 12, "total": 40, "percent": 31.25, "phase": "video", "completed_video_files": 2, "remaining_video_files": 3, "total_video_files": 5, "active_video_files": 1}',
      '文件质量检测：已完成 12 / 40（31.25%），阶段：视频，视频文件 2 / 5（1 个解码中）',
    ],
    ['module_progress', '{"check_code": "scale", "completed": 1, "total": 1, "percent": 100.0}', '数据规模检测：已完成 1 / 1（100%）'],
    ['task_progress', '{"phase": "dataset_hash", "completed": 7, "total": 9, "percent": 77.78}', '计算数据集哈希：已完成 7 / 9（77.78%）'],
    ['module_finished', 'modality done', '数据模态检测完成'],
    ['module_finished', 'schema done', '元数据检测完成'],
    ['report_building', 'building final report', '正在生成检测报告'],
    ['report_encrypt_skipped', 'encrypt report skipped: required media tool is unavailable: x', '加密报告未生成：缺少所需的媒体工具：x'],
    ['task_finished', '检测完成，结论：通过。', '任务完成，结论：通过。'],
    ['task_finished', '检测完成，结论：不通过（检测到异常）。', '任务完成，结论：不通过（检测到异常）。'],
    ['task_failed', 'task cancelled because the application is shutting down', '任务失败：程序关闭，任务被中断'],
    ['task_failed', 'task cancelled by user', '任务失败：任务已被用户取消'],
    ['task_failed', 'task execution failed: cannot open file: No such file or directory', '任务失败：执行出错：无法打开文件：文件不存在'],
    ['task_failed', '应用已关闭，检测任务被中断。', '任务失败：应用已关闭，检测任务被中断。'],
    ['task_cancelled', 'task cancelled by user', '任务已取消'],
  ])('%s "%s"', (type, message, text) => {
    expect(eventText(type, message)).toBe(text)
  })

  it('never shows a progress document as JSON, even an odd one', () => {
    for (const message of ['{"check_code": "nope", "completed": 1}', '{"phase": "later"}', '{}', '{"check_code": "quality", "percent": null}', 'not json']) {
      for (const type of ['module_started', 'module_progress', 'task_progress']) {
        const text = eventText(type, message)
        expect(text).not.toMatch(/[{}"]/)
        expect(text).toMatch(CJK)
      }
    }
  })

  it('keeps a detail line only when the sentence leaves the words out', () => {
    expect(eventDetail('module_progress', '{"check_code": "scale", "completed": 0, "total": 1, "percent": 0.0}')).toBe('')
    expect(eventDetail('task_finished', '检测完成，结论：通过。')).toBe('')
    expect(eventDetail('task_failed', '应用已关闭，检测任务被中断。')).toBe('')
    expect(eventDetail('task_failed', 'task execution failed: boom')).toBe('task execution failed: boom')
    expect(eventDetail('scanned', 'scanned files: all=3')).toBe('scanned files: all=3')
  })

  it("words a failed task's summary and leaves the others as written", () => {
    expect(taskSummaryText('failed', 'task cancelled because the application is shutting down')).toBe('程序关闭，任务被中断')
    expect(taskSummaryText('failed', 'task execution failed: manifest missing')).toBe('执行出错：manifest missing')
    expect(taskSummaryText('success', '检测完成，结论：通过。')).toBe('检测完成，结论：通过。')
  })

  it('puts a phase and counts into a sentence without a check', () => {
    expect(progressSentence({ phase: 'dataset_hash', completed: 0, total: 0, percent: 100 })).toBe('计算数据集哈希：进行中（100%）')
  })
})

describe('detailText', () => {
  it.each([
    // record validation, values kept
    ['missing required field: title', '缺少必填字段：title'],
    ['field type mismatch for tokens', '字段类型不符：tokens'],
    ['value length < minLength(2)', '长度小于最小长度 2'],
    ['value length > maxLength(10)', '长度超过最大长度 10'],
    ["value not in enum: ['zh', 'en']", "取值不在可选范围内：['zh', 'en']"],
    ['value does not match regex pattern', '取值不符合格式规则（正则表达式）'],
    ['invalid pattern rule: missing ), unterminated subpattern at position 0', '清单中的格式规则（正则表达式）无效：missing ), unterminated subpattern at position 0'],
    ['value < minimum(2.5)', '数值小于最小值 2.5'],
    ['value > maximum(100)', '数值大于最大值 100'],
    // text inspection
    ['expecting a value at line 1 column 4 (byte 3)', 'JSON 格式错误：此处应为一个值（第 1 行第 4 列）'],
    ["line 7: expecting ',' or '}' in an object at line 1 column 8 (byte 7)", '第 7 行：对象中缺少逗号或右花括号（第 1 行第 8 列）'],
    ['unexpected byte order mark at line 1 column 1 (byte 0)', 'JSON 格式错误：文件以字节顺序标记（BOM）开头（第 1 行第 1 列）'],
    ['file is not valid UTF-8: invalid start byte at byte 17', '文件不是有效的 UTF-8 编码'],
    ['cannot open file: Permission denied', '无法打开文件：没有访问权限'],
    ['scandir failed: Permission denied', '扫描时列出目录失败：没有访问权限'],
    ['stat failed: No such file or directory', '扫描时读取文件信息失败：文件不存在'],
    // checks and media verdicts
    ['duplicate content detected by sha256', '与其他文件内容相同（SHA-256 一致）'],
    ['file extension is outside declared range', '文件扩展名不在申报模态的范围内'],
    ['extension .aac does not match detected audio format mp3', '扩展名 .aac 与检测到的音频格式 mp3 不符'],
    ['extension <no_ext> does not match detected image format png', '扩展名 （无） 与检测到的图像格式 png 不符'],
    ['container has no audio or video stream', '容器中没有音频或视频流'],
    ['media content could not be fully decoded', '媒体内容无法完整解码'],
    ['media integrity check did not complete', '媒体完整性检查未能完成'],
    ['format probe exceeded 30 seconds', '格式探测超过 30 秒仍未完成'],
    ['full decode exceeded 600 seconds', '完整解码超过 600 秒仍未完成'],
    ['required media tool is unavailable: ffprobe', '缺少所需的媒体工具：ffprobe'],
    ['file has no recognized media signature', '文件开头没有可识别的媒体格式标志'],
    ['DICOM file has no image Pixel Data', 'DICOM 文件没有图像像素数据'],
    ['module execution failed: std::bad_alloc', '检测项执行出错：std::bad_alloc'],
    // tool lines, matched inside longer text
    ['[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55] moov atom not found\nclip.mp4: Invalid data found when processing input', '缺少 moov 索引，文件不完整'],
    ['clip.mkv: Invalid data found when processing input', '数据无效，无法解析（文件可能已损坏或格式不符）'],
    ['[h264 @ 0x1] Invalid NAL unit size (1234 > 56).\n[h264 @ 0x1] Error splitting the input into NAL units.', '视频码流损坏'],
    ['[mp3float @ 0x2] Header missing', '缺少帧头，数据已损坏'],
    ['Decoder (codec av1) not found for input stream #0:0', '没有可用的解码器'],
    ['PNG file is truncated: no IEND chunk', '文件不完整，可能被截断'],
    ['CRC error in PNG chunk IDAT', '数据校验错误（CRC 不符）'],
    ['Premature end of JPEG file', '文件不完整，可能被截断'],
    // a reader's phrase at the start of some other tool's longer line is not a JSON error
    ['invalid number of channels: 0', 'invalid number of channels: 0'],
  ])('%s', (detail, text) => {
    expect(detailText(detail)).toBe(text)
  })
})
