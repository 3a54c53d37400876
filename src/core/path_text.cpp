#include "core/path_text.h"

#include <vector>

namespace corvane::core {
namespace {

// The components of `path` split at any of `separators`, without empty and "." components.
std::vector<std::string_view> components(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

// `prefix` followed by `parts`, one `separator` between any two; none after a prefix that ends in a
// separator or in a drive's ":" (a drive-relative "C:a" stays relative).
std::string joined(std::string prefix, const std::vector<std::string_view>& parts, char separator) {
  for (const auto part : parts) {
    if (!prefix.empty() && prefix.back() != separator && prefix.back() != ':') prefix += separator;
    prefix += part;
  }
  return prefix;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_drive(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool is_windows_device_name(std::string_view name) {
  // The part before the first dot decides, trailing spaces aside.
  auto base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == device) return true;
  // COM1-COM9 and LPT1-LPT9, also with the superscript digits 1, 2 and 3 (UTF-8 "¹", "²", "³").
  for (const std::string port : {"COM", "LPT"}) {
    if (!upper.starts_with(port)) continue;
    const std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

std::string normalize_posix_path_text(std::string_view path) {
  const auto out = joined(!path.empty() && path.front() == '/' ? "/" : "", components(path, "/"), '/');
  return out.empty() ? "." : out;
}

std::string normalize_windows_path_text(std::string_view path) {
  std::string prefix;
  std::string_view rest = path;
  if (rest.size() >= 4 && is_separator(rest[0]) && is_separator(rest[1]) && (rest[2] == '?' || rest[2] == '.') &&
      is_separator(rest[3])) {
    // "\\?\C:\..." or "\\.\device": the prefix, then the rest by the same rules.
    prefix = std::string("\\\\") + rest[2] + "\\";
    rest.remove_prefix(4);
    if (rest.size() >= 4 && (rest.substr(0, 4) == "UNC\\" || rest.substr(0, 4) == "UNC/")) {
      prefix += "UNC\\";
      rest.remove_prefix(4);
      const auto share = components(rest, "/\\");
      return joined(prefix, share, '\\');
    }
  } else if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    // "\\server\share\...": the share's two names are part of its root.
    return joined("\\\\", components(rest, "/\\"), '\\');
  }
  if (is_drive(rest)) {
    prefix += rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  if (!rest.empty() && is_separator(rest.front())) prefix += '\\';
  const auto out = joined(prefix, components(rest, "/\\"), '\\');
  return out.empty() ? "." : out;
}

}  // namespace corvane::core
