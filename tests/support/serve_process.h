// `corvane serve` run as a child process of the test, for the tests of its start-up and stop.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace corvane::testing {

// Starts `corvane serve --port PORT` over the data folder `data_dir`, with the test's environment
// plus `env` (entries of the same names replaced). With `own_group` it leads a new process group.
// Its standard output is read line by line; its standard error is thrown away. Killed at scope end
// unless terminate() ended it.
class ServeProcess {
 public:
  ServeProcess(const std::filesystem::path& data_dir, int port, std::map<std::string, std::string> env = {},
               bool own_group = false) {
    env["APP_DATA_DIR"] = data_dir.string();
    // Everything the child needs is made before fork(): after it only async-signal-safe calls run.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!env.contains(std::string(entry.substr(0, entry.find('='))))) env_texts_.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_texts_.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_texts_) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string port_text = std::to_string(port);
    char serve[] = "serve";
    char port_flag[] = "--port";
    char* argv[] = {const_cast<char*>(CORVANE_BINARY), serve, port_flag, port_text.data(), nullptr};
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (own_group) ::setpgid(0, 0);
      ::dup2(fds[1], STDOUT_FILENO);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execve(CORVANE_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~ServeProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output ("" at its end).
  std::string line() {
    char buffer[512];
    return std::fgets(buffer, sizeof buffer, out_) ? std::string(buffer) : std::string();
  }
  // Sends SIGTERM and answers the exit status (-1 when it did not exit normally).
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::vector<std::string> env_texts_;
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  bool waited_ = false;
};

}  // namespace corvane::testing
