// Test helpers: error_of and kind_of (what a call throws) and TempDir, a fresh folder under the system's
// temporary directory, removed with everything in it at scope end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kestrix/kestrix.hpp"

namespace kestrix::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  // Writes `content` to `relative`, making the folders on the way.
  std::filesystem::path write(const std::string& relative, const std::string& content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The kind and text of a kestrix::Error.
struct Thrown {
  ErrorKind kind;
  std::string text;
  bool operator==(const Thrown&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Thrown& thrown) {
    return out << "kind " << static_cast<int>(thrown.kind) << ": " << thrown.text;
  }
};

// The kind and text of the kestrix::Error that `f` throws; a test failure when it throws none.
template <class F>
Thrown error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  ADD_FAILURE() << "no kestrix::Error thrown";
  return {ErrorKind::type_error, "(nothing thrown)"};
}

template <class F>
ErrorKind kind_of(F&& f) {
  return error_of(std::forward<F>(f)).kind;
}

}  // namespace kestrix::testing
