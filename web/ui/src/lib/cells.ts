// Texts of findings made safe to show and to hand to other programs. File names and details come
// from the dataset, so they may hold characters that hide or reorder what the page shows (a
// right-to-left override, a line break) or that a spreadsheet takes for the start of a formula
// (=, +, -, @). Pure functions, no Vue: the findings table, the clipboard copy and any later
// export (CSV) share them.

// C0 and C1 controls, DEL, the bidirectional marks, embeddings, overrides and isolates, and the
// line and paragraph separators.
const CONTROL = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g

const NAMED: Record<string, string> = { '\n': '\\n', '\r': '\\r', '\t': '\\t' }

/**
 * The text with every control character written as an escape: line feed, carriage return and tab
 * as \n, \r, \t, the others as \u followed by four upper-case hexadecimal digits (U+202E → \u202E).
 * Everything else, backslashes included, stays as it is, so that ordinary paths read as before.
 */
export function escapeControls(text: string): string {
  return text.replace(CONTROL, (c) => NAMED[c] ?? `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`)
}

// What makes a spreadsheet read a cell as a formula: a tab or a carriage return first, or =, +, -,
// @ first or after leading blanks (which an import may trim), and the full-width forms of the four
// signs, which spreadsheets in East Asian locales accept too.
const FORMULA_START = /^(?:[\t\r]|\s*[=+\-@\uff1d\uff0b\uff0d\uff20])/

/** A cell for pasting into a spreadsheet: one that would start a formula is prefixed with a single quote. */
export function spreadsheetCell(text: string): string {
  return FORMULA_START.test(text) ? `'${text}` : text
}

/**
 * A value as a cell of copied or exported findings: runs of tabs and line breaks (which would split
 * the cell or its row) flattened to one blank, the other controls escaped, formulas defused.
 */
export function findingCell(text: string): string {
  return spreadsheetCell(escapeControls(text.replace(/[\t\r\n]+/g, ' ')))
}
