// Helpers shared by the tests: temporary folders that clean up after themselves, small file
// writers, and running the corvane program as a child process.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvane::testing {

// A fresh folder under the system's temporary folder, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the built corvane program with `args` and extra environment variables; captures output.
CommandResult run_corvane(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

}  // namespace corvane::testing
