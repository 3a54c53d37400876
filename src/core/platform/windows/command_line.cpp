/*
 * Turns argument vectors and environments into the single command line and UTF-16 block that
 * CreateProcessW takes, and finds a program file along a PATH-style list. Quoting follows the
 * rules by which the child splits its command line back, so each argument round-trips unchanged.
 */
#include "core/platform/windows/command_line.h"

#include <windows.h>

#include <algorithm>

#include "core/platform/windows/utf16.h"

namespace corvane::core::platform::windows {
namespace {

// True only for an existing entry that is not a folder.
bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Ordinal comparison with case folded, the order Windows keeps environment blocks in.
bool less_folded(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

bool same_folded(const std::wstring& a, const std::wstring& b) { return !less_folded(a, b) && !less_folded(b, a); }

}  // namespace

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(argument);
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    // Counts a run of backslashes, which only needs doubling when a quote or the end follows.
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      out.append(backslashes * 2, L'\\');  // before the closing quote
      break;
    }
    if (argument[i] == L'"') {
      // The backslashes doubled plus one more that escapes the quote itself.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(argument[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::wstring argument = to_utf16(argv[i]);
    // An empty program name becomes "", so it still takes its place; an empty argv gives an empty
    // line.
    if (i == 0) {
      // The program's name ends at the next blank or quote, with no escapes: quotes only.
      line = argument.find_first_of(L" \t") == std::wstring::npos && !argument.empty() ? argument
                                                                                       : L"\"" + argument + L"\"";
    } else {
      line += L' ';
      line += quote_argument(argument);
    }
  }
  return line;
}

std::wstring environment_block(const std::map<std::string, std::string>& environment,
                               std::string (*ours)(const std::string& name)) {
  struct Entry {
    std::wstring name;
    std::wstring text;
    bool changed;
  };
  std::vector<Entry> entries;
  for (const auto& [name, value] : environment) {
    // A leading '=' is allowed (names such as =C: exist); any later '=' would split the entry.
    if (name.empty() || name.find('=', 1) != std::string::npos) continue;  // not a variable Windows can hold
    entries.push_back({to_utf16(name), to_utf16(name + "=" + value), ours == nullptr || ours(name) != value});
  }
  // A stable sort keeps the map's byte order within a group of names that differ only in case, so
  // "last" below means last in that order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return less_folded(a.name, b.name); });
  std::wstring block;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i + 1;
    while (end < entries.size() && same_folded(entries[i].name, entries[end].name)) ++end;
    // Defaults to the group's last entry; the last changed entry of the group takes its place.
    std::size_t kept = end - 1;
    for (std::size_t j = i; j < end; ++j)
      if (entries[j].changed) kept = j;
    block += entries[kept].text;
    block.push_back(L'\0');
    i = end;
  }
  // An empty block still needs its own empty entry, giving two NULs in all.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::optional<std::wstring> find_program(const std::string& program, const std::string& path_list) {
  const std::wstring name = to_utf16(program);
  if (name.empty()) return std::nullopt;
  // With no separator, find_last_of answers npos, and npos + 1 wraps to 0, so the whole name is
  // searched for a dot.
  const bool has_extension = name.find(L'.', name.find_last_of(L"\\/") + 1) != std::wstring::npos;
  // A name with a separator or a drive colon is used as it stands, never searched along the list.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (is_file(name)) return name;
    if (!has_extension && is_file(name + L".exe")) return name + L".exe";
    return std::nullopt;
  }
  const std::wstring folders = to_utf16(path_list);
  std::size_t start = 0;
  // The <= lets the segment after the last ';' be read; empty segments and quotes around folders
  // are dropped.
  while (start <= folders.size()) {
    std::size_t end = folders.find(L';', start);
    if (end == std::wstring::npos) end = folders.size();
    std::wstring folder = folders.substr(start, end - start);
    folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
    start = end + 1;
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
    // A name with an extension is tried only as given; one without tries ".exe" then ".com", never
    // the bare name.
    if (has_extension && is_file(folder + name)) return folder + name;
    for (const wchar_t* extension : {L".exe", L".com"})
      if (!has_extension && is_file(folder + name + extension)) return folder + name + extension;
  }
  return std::nullopt;
}

}  // namespace corvane::core::platform::windows
