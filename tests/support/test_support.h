// Helpers shared by the tests: temporary folders that clean up after themselves, small file
// writers, and running the corvane program as a child process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "engine/engine_config.h"
#include "media/media_config.h"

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

// Settings over a fresh data folder (with its subfolders created), read as the program reads them
// with `overrides` as further environment values; the folder lives as long as the object. Tests
// hand the values (or the slices below) to the layers they configure.
class TestSettings {
 public:
  explicit TestSettings(const std::map<std::string, std::string>& overrides = {});
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  const core::Settings& operator*() const { return settings_; }
  const core::Settings* operator->() const { return &settings_; }
  // The engine's configuration; every copy shares this object's cancellation state.
  engine::EngineConfig engine() const { return engine_; }
  core::Cancellations& cancellations() const { return *engine_.cancellations; }
  media::MediaConfig media() const { return media::media_config_from(settings_); }

 private:
  TempDir dir_;
  core::Settings settings_;
  engine::EngineConfig engine_;
};

// The settings this process's environment gives (no folder made), and their media part, for tests
// that need no data folder of their own.
core::Settings process_settings();
media::MediaConfig process_media_config();

// A small valid manifest (text modality, MB unit) with the given overrides of base_info values
// written as JSON text, e.g. {{"data_duplication_tolerance", "0.5"}}.
std::string manifest_json(const std::map<std::string, std::string>& base_info_overrides = {},
                          const std::string& metadata_json = "[]");

// Runs `work` in a child process whose user and group are "nobody", so that file permissions bite
// although the tests run as root, and answers what it returned; nullopt when the privileges cannot
// be dropped. A child that throws or fails to answer fails the calling test.
std::optional<std::string> output_as_nobody(const std::function<std::string()>& work);

// While alive, file permissions bite on this thread and on the threads it starts meanwhile,
// although the tests run as root: the capabilities that let root read and search any file are
// taken out of the thread's effective set (they stay permitted and come back at the end).
// `active()` is false where the capabilities cannot be changed.
class RootReadsChecked {
 public:
  RootReadsChecked();
  ~RootReadsChecked();
  RootReadsChecked(const RootReadsChecked&) = delete;
  RootReadsChecked& operator=(const RootReadsChecked&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::uint32_t saved_[6] = {};  // the thread's capability sets as capget answered them
};

// A loopback port nobody listens on right now.
int free_loopback_port();
// A socket listening on 127.0.0.1:`port` (0: on a free port, written back to `port`); -1 when it
// cannot. The caller closes it.
int listen_loopback(int& port);
// A raw connection to 127.0.0.1:`port` with `receive_wait_s` as its receive time-out; -1 when it
// cannot connect.
int connect_loopback(int port, int receive_wait_s);
// Sends `requests` as they are on one raw connection and answers all that comes back until the
// server closes the connection or 5 seconds pass without a byte.
std::string raw_exchange(int port, const std::string& requests);

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (a program and its arguments) with our environment plus `env`; captures output.
CommandResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const std::filesystem::path& working_dir = {});
// Runs the built corvane program with `args` and extra environment variables; captures output.
CommandResult run_corvane(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          const std::filesystem::path& working_dir = {});

// Runs the built kestrix tool with `args` (defined where the build has the tool).
CommandResult run_kestrix_tool(const std::vector<std::string>& args);

}  // namespace corvane::testing
