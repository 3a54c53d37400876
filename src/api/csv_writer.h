// CSV cells and rows as RFC 4180 writes them, made safe to open in a spreadsheet. Texts come from
// the dataset (file names, record fields), so a cell that a spreadsheet would take for a formula
// is defused with a leading single quote: one starting with a tab or a carriage return, or with
// =, +, -, @ (or their full-width forms U+FF1D, U+FF0B, U+FF0D, U+FF20) after any leading
// blanks. This is the same rule as the UI's spreadsheetCell (web/ui/src/lib/cells.ts).
// Stateless functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::api {

// The byte order mark an exported CSV file starts with, so that spreadsheets read it as UTF-8.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Whether a spreadsheet would read `text` as the start of a formula.
bool starts_formula(std::string_view text);

// Appends `text` as one cell to `out`: formula-guarded, then quoted (quotes doubled) when it
// holds a comma, a quote, a carriage return or a line feed.
void append_csv_cell(std::string& out, std::string_view text);

// Appends the cells as one record ending in CR LF.
void append_csv_row(std::string& out, const std::vector<std::string_view>& cells);

}  // namespace corvane::api
