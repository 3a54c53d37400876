// HashUtil: a SHA-256 over a directory tree (each file's "/"-separated relative path followed by the
// raw SHA-256 of its content, in code-point order of the paths) and over a list of such trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "internal.h"

namespace kestrix::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmptyDirectoryMarker = "empty_directory";
constexpr std::string_view kReadErrorMarker = "read_error";
constexpr std::string_view kEmptyListMarker = "empty_directory_list";
// A larger chunk_size only changes how much is read at once, never the result.
constexpr std::size_t kMaxBuffer = std::size_t{16} << 20;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// SHA-256 of a file's content read in pieces the size of `buffer`, or nullopt when opening or reading
// fails. `hasher` and `buffer` belong to the caller's tree walk and are reused from file to file.
// Anything but a regular file (pipe, device, socket) counts as unreadable, so a read never blocks.
std::optional<std::string> file_digest(const std::string& path, std::span<char> buffer, Sha256& hasher) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  hasher.reset();
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finish();
}

// Relative paths ("/"-separated, backslashes in names turned into "/") of every entry under `root`
// that is not a directory. Links to directories are neither descended into nor listed; directories
// that cannot be listed are skipped with everything under them.
std::vector<std::string> relative_file_paths(const fs::path& root) {
  std::vector<std::string> files;
  std::vector<std::pair<fs::path, std::string>> pending{{root, std::string()}};
  while (!pending.empty()) {
    auto [dir, prefix] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::replace(name.begin(), name.end(), '\\', '/');
      std::error_code kind_ec;
      if (it->is_directory(kind_ec)) {
        if (!it->is_symlink(kind_ec)) pending.emplace_back(it->path(), prefix + name + "/");
        continue;
      }
      files.push_back(prefix + name);
    }
  }
  return files;
}

// The path with each byte that breaks UTF-8 written as "\xNN" and each backslash doubled, so the
// message shows which name is at fault.
std::string escape_non_utf8(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto append_valid = [&out](std::string_view valid) {
    for (const char c : valid) {
      if (c == '\\') out += '\\';
      out += c;
    }
  };
  while (const auto bad = utf8_error_position(text)) {
    append_valid(text.substr(0, *bad));
    const auto byte = static_cast<unsigned char>(text[*bad]);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
    text.remove_prefix(*bad + 1);
  }
  append_valid(text);
  return out;
}

std::string dir_files_hash(const std::string& dir_path, std::int64_t chunk_size) {
  std::error_code ec;
  const auto status = fs::status(dir_path, ec);
  if (dir_path.empty() || !fs::exists(status)) fail(KX_NOT_FOUND, "目录不存在: " + dir_path);
  if (!fs::is_directory(status)) fail(KX_NOT_A_DIRECTORY, "路径不是目录: " + dir_path);
  if (chunk_size <= 0) fail(KX_VALUE_ERROR, "chunk_size must be positive, not " + std::to_string(chunk_size));

  auto files = relative_file_paths(dir_path);
  std::sort(files.begin(), files.end());  // byte order of UTF-8 is code-point order
  // Every name is checked before any file is read; the first bad one in path order is reported.
  for (const auto& relative : files)
    if (utf8_error_position(relative))
      fail(KX_VALUE_ERROR,
           "a file path under " + dir_path + " is not valid UTF-8: " + escape_non_utf8(relative));
  if (files.empty()) return hex_lower(sha256(kEmptyDirectoryMarker));

  const std::string read_error_digest = sha256(kReadErrorMarker);
  const std::string base = dir_path.back() == '/' ? dir_path : dir_path + "/";
  const std::size_t buffer_size = std::min(static_cast<std::size_t>(chunk_size), kMaxBuffer);
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  Sha256 file_hasher;
  Sha256 hasher;
  for (const auto& relative : files) {
    hasher.update(relative);
    const auto digest = file_digest(base + relative, {buffer.get(), buffer_size}, file_hasher);
    hasher.update(digest ? *digest : read_error_digest);
  }
  return hex_lower(hasher.finish());
}

// Lexical normalisation of a POSIX path: "." parts, doubled and trailing separators dropped, ".." parts
// collapsed against the part before them; two leading separators are kept, three or more become one.
std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  const std::string root = leading == 0 ? "" : leading == 2 ? "//" : "/";
  std::vector<std::string_view> parts;
  std::size_t start = leading;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (root.empty()) {
      parts.push_back(part);  // a relative path keeps leading ".." parts; "/.." is "/"
    }
    start = end + 1;
  }
  std::string out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace
}  // namespace kestrix::detail

using namespace kestrix::detail;

extern "C" {

int kx_hash_get_dir_files_hash(const char* dir_path, int64_t chunk_size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto path = cstr_arg(dir_path, "dir_path");
    out_arg(out, "out");
    put(out, dir_files_hash(std::string(path), chunk_size));
  });
}

int kx_hash_get_dirs_hash(const char* const* dir_paths, size_t count, int64_t chunk_size, kx_buffer* out,
                          char** error) {
  return guarded(error, [&] {
    if (count != 0 && dir_paths == nullptr) fail(KX_TYPE_ERROR, "dir_path_list must be a list, not null");
    std::vector<std::string> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "dir_path_list[" + std::to_string(i) + "]";
      paths.push_back(normalize_path(cstr_arg(dir_paths[i], name.c_str())));
    }
    out_arg(out, "out");
    if (paths.empty()) return put(out, hex_lower(sha256(kEmptyListMarker)));
    std::sort(paths.begin(), paths.end());
    Sha256 total;
    for (const auto& path : paths) total.update(dir_files_hash(path, chunk_size));
    put(out, hex_lower(total.finish()));
  });
}

}  // extern "C"
