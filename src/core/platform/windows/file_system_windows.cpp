// Windows: there are no kernel-made file systems among the paths a user can name; what plays
// their part are the device namespace ("\\.\", "\\?\GLOBALROOT") and the DOS device names (CON,
// NUL, COM1, a named pipe). A named file is looked at before it is opened (a folder or a device
// is refused untouched) and checked again through the open handle: it must be a file on a disk
// (GetFileType) that is neither a folder nor a device.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <system_error>

#include "core/platform/file_system.h"
#include "core/platform/windows/file_information.h"
#include "core/platform/windows/utf16.h"

namespace corvane::core::platform {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::string display(const std::filesystem::path& path) { return windows::to_utf8(path.native()); }

[[noreturn]] void fail(std::error_code error, const std::filesystem::path& path) {
  throw std::system_error(error, display(path));
}

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
  throw FileReadRefused(display(path) + ": " + why);
}

bool starts_with_folded(const std::wstring& text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(text[i] == L'/' ? L'\\' : text[i]) != prefix[i]) return false;
  return true;
}

// A path into the device namespace rather than a file system ("\\?\" with a drive stays a file).
bool names_device_namespace(const std::wstring& path) {
  return starts_with_folded(path, LR"(\\.\)") || starts_with_folded(path, LR"(\\?\globalroot)");
}

void require_readable(const std::filesystem::path& path, const windows::FileInformation& info,
                      std::uint64_t max_bytes) {
  if (info.directory()) fail(std::make_error_code(std::errc::is_a_directory), path);
  if (info.attributes & FILE_ATTRIBUTE_DEVICE) refuse(path, "not a regular file");
  if (static_cast<std::uint64_t>(info.size) > max_bytes)
    refuse(path, "file too large: " + std::to_string(info.size) + " bytes, at most " + std::to_string(max_bytes) +
                     " are read");
}

}  // namespace

std::optional<std::string_view> pseudo_file_system_of(int fd) {
  if (fd < 0) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor), "pseudo_file_system_of");
  return std::nullopt;
}

std::optional<std::string_view> pseudo_file_system_of(const char* path) {
  if (::GetFileAttributesW(windows::system_path(windows::to_utf16(path)).c_str()) == INVALID_FILE_ATTRIBUTES)
    throw std::system_error(windows::last_error(), path);
  return std::nullopt;
}

std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const std::wstring name = windows::system_path(path);
  if (names_device_namespace(path.native())) refuse(path, "not a regular file");
  // Look before opening: a folder or a device is refused without being opened.
  WIN32_FILE_ATTRIBUTE_DATA named{};
  if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &named)) fail(windows::last_error(), path);
  if (named.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) fail(std::make_error_code(std::errc::is_a_directory), path);
  if (named.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) refuse(path, "not a regular file");

  // The name may have been pointed elsewhere meanwhile: check what was opened, by its handle.
  const Handle file(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) fail(windows::last_error(), path);
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) refuse(path, "not a regular file");
  windows::FileInformation info;
  if (const auto error = windows::handle_information(file.get(), info)) fail(error, path);
  require_readable(path, info, max_bytes);

  std::string data;
  data.reserve(static_cast<std::size_t>(info.size));
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    // Ask for one byte beyond the limit, so that a file grown past it is noticed.
    const std::uint64_t room = max_bytes - std::min<std::uint64_t>(max_bytes, data.size()) + 1;
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), room)), &got,
                    nullptr))
      fail(windows::last_error(), path);
    if (got == 0) break;
    data.append(buffer.data(), got);
    if (data.size() > max_bytes)
      refuse(path, "file too large: more than " + std::to_string(max_bytes) + " bytes, at most " +
                       std::to_string(max_bytes) + " are read");
  }
  return data;
}

}  // namespace corvane::core::platform
