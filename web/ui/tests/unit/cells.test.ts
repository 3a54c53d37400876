import { describe, expect, it } from 'vitest'
import { escapeControls, findingCell, spreadsheetCell } from '../../src/lib/cells'
import { findingsAsText, type FindingRow } from '../../src/lib/report'

describe('spreadsheetCell', () => {
  it.each([
    ['=HYPERLINK("http:x","y")+1.jpg', `'=HYPERLINK("http:x","y")+1.jpg`],
    ['+1.jpg', `'+1.jpg`],
    ['-2+3', `'-2+3`],
    ['@SUM(A1)', `'@SUM(A1)`],
    ['\t=1', `'\t=1`],
    ['\r=1', `'\r=1`],
    ['＝1+1', `'＝1+1`],
    ['＠x', `'＠x`],
    // Signs elsewhere than first, and ordinary texts, stay as they are.
    ['a=b.jpg', 'a=b.jpg'],
    [' =1', `' =1`],
    ['\u3000＋1', `'\u3000＋1`],
    ['数据/a-b.jpg', '数据/a-b.jpg'],
    ["'quoted", "'quoted"],
    ['', ''],
  ])('%j → %j', (cell, expected) => {
    expect(spreadsheetCell(cell)).toBe(expected)
  })
})

describe('escapeControls', () => {
  it.each([
    ['photo\u202Egpj.exe', 'photo\\u202Egpj.exe'],
    ['a\nb\r\nc\td', 'a\\nb\\r\\nc\\td'],
    ['nul\u0000bell\u0007esc\u001b', 'nul\\u0000bell\\u0007esc\\u001B'],
    ['del\u007fc1\u0085\u009f', 'del\\u007Fc1\\u0085\\u009F'],
    ['\u2066iso\u2069 \u200Fmark \u061Calm \u2028ls', '\\u2066iso\\u2069 \\u200Fmark \\u061Calm \\u2028ls'],
    // Ordinary names keep their backslashes, spaces and non-ASCII letters.
    ['C:\\data\\图像 1.jpg', 'C:\\data\\图像 1.jpg'],
    ['\\n is two characters', '\\n is two characters'],
  ])('%j → %j', (text, expected) => {
    expect(escapeControls(text)).toBe(expected)
  })

  it('makes copied cells of one line whose formula is defused, wherever the controls stand', () => {
    expect(findingCell('\n=1+1')).toBe(`' =1+1`)
    expect(findingCell('=1\r\n+2')).toBe(`'=1 +2`)
    expect(findingCell('\u202E=cmd')).toBe('\\u202E=cmd')
    expect(findingCell('-\u202Egpj.exe')).toBe(`'-\\u202Egpj.exe`)
  })
})

describe('findingsAsText', () => {
  it('keeps one line per finding and six cells per line, each safe to paste', () => {
    const row: FindingRow = {
      check: 'quality',
      checkName: '文件质量',
      severity: 'warn',
      issueCode: 'corrupted_file',
      detail: '-decode failed\nat frame 3',
      filePath: '=HYPERLINK("http:x","y")+1.jpg',
      fieldPath: '@a\tb',
    }
    const lines = findingsAsText([row, { ...row, filePath: 'ok\u202Egpj.txt', detail: 'fine', fieldPath: '' }]).split('\n')
    expect(lines).toHaveLength(3)
    expect(lines[1].split('\t')).toEqual([
      '文件质量',
      'warn',
      'corrupted_file',
      `'=HYPERLINK("http:x","y")+1.jpg`,
      `'@a b`,
      `'-decode failed at frame 3`,
    ])
    expect(lines[2].split('\t')).toEqual(['文件质量', 'warn', 'corrupted_file', 'ok\\u202Egpj.txt', '', 'fine'])
  })
})
