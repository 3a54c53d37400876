// `corvane serve` run as a child process of the test, for the tests of its start-up and stop.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/process.h"

namespace corvane::testing {

// Starts `corvane serve --port PORT` over the data folder `data_dir`, with the test's environment
// plus `env` (entries of the same names replaced). With `own_group` it leads a new process group.
// Its standard output is read line by line; its standard error is thrown away. Killed at scope end
// unless terminate() ended it.
class ServeProcess {
 public:
  ServeProcess(const std::filesystem::path& data_dir, int port, std::map<std::string, std::string> env = {},
               bool own_group = false)
      : child_(serve_command(data_dir, port, std::move(env), own_group)) {}

  int pid() const { return child_.pid(); }
  // The next line of standard output with its line break ("" at its end or after 30 s of silence).
  std::string line() {
    const auto text = child_.read_line(std::chrono::seconds(30));
    return text ? *text + "\n" : std::string();
  }
  // Sends SIGTERM and answers the exit status (-1 when it did not exit normally within 30 s).
  int terminate() {
    const auto outcome = child_.terminate(std::chrono::seconds(30));
    return outcome && outcome->exit_code ? *outcome->exit_code : -1;
  }

 private:
  static core::ProcessCommand serve_command(const std::filesystem::path& data_dir, int port,
                                            std::map<std::string, std::string> env, bool own_group) {
    core::ProcessCommand command;
    command.argv = {CORVANE_BINARY, "serve", "--port", std::to_string(port)};
    auto environment = core::current_environment();
    env["APP_DATA_DIR"] = data_dir.string();
    for (auto& [name, value] : env) environment[name] = std::move(value);
    command.environment = std::move(environment);
    command.stderr_mode = core::OutputMode::DISCARD;
    command.own_process_group = own_group;
    return command;
  }

  core::ChildProcess child_;
};

}  // namespace corvane::testing
