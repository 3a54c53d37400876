// Linux side of the child-process runner: vfork + execve with the child's descriptors and
// environment prepared before (the child only makes system calls), poll(2)
// over the output pipes on the waiting thread, waitpid for the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/logging.h"
#include "core/process.h"

// The process environment: current_environment reads it, and a command without its own environment
// passes it unchanged to the child.
extern char** environ;

namespace corvane::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single wait inside wait(), so the cancel hook and the deadline are checked at least
// this often.
constexpr milliseconds kPollSlice{250};

// The descriptor is reset to -1, so closing it twice does nothing and a test of fd >= 0 means
// "still open".
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string find_program(const std::string& name, const std::optional<std::map<std::string, std::string>>& env) {
  // A name with a slash is used as given. Otherwise each PATH entry is tried in order, taken from
  // the command's own environment when it has one.
  if (name.find('/') != std::string::npos) return name;
  std::string path_list;
  if (env) {
    if (const auto it = env->find("PATH"); it != env->end()) path_list = it->second;
  } else if (const char* path = std::getenv("PATH")) {
    path_list = path;
  }
  std::size_t start = 0;
  // The <= lets a trailing colon yield a last empty entry, and empty entries mean ".":
  // "/bin::/usr/bin" tries /bin, then ".", then /usr/bin. With no PATH at all, only "./name" is
  // tried.
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;  // execve fails with ENOENT and the caller hears of it
}

milliseconds remaining(Clock::time_point deadline) {
  // A max deadline means no limit. It stays max instead of overflowing in the subtraction.
  if (deadline == Clock::time_point::max()) return milliseconds::max();
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  // The result is clamped at zero, so no caller sleeps or polls for a negative time.
  return std::max(left, milliseconds(0));
}

// What the child needs, all made before it starts.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // null: ours
  // /dev/null. It is always the child's standard input, and the target for any discarded output.
  int null_fd;
  int out_fd;   // -1: not captured
  int err_fd;   // -1: not captured
  int exec_fd;  // the child reports a failed start here
  bool discard_out;
  bool discard_err;
  bool own_process_group;
  // The child compares this with getppid to see whether the parent died before the death signal
  // was armed.
  pid_t parent;
  sigset_t open_mask;  // empty: a child starts with no signal blocked, whatever this thread blocks
};

// The child's side: system calls only, then execve; never returns.
[[noreturn]] void exec_child(const ChildSetup& c) {
  // The child becomes the leader of a new process group, so a signal to that group reaches it and
  // its descendants but not this process.
  if (c.own_process_group) ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before PR_SET_PDEATHSIG took effect, the child has already been reparented
  // and would never get the signal, so it quits.
  if (::getppid() != c.parent) ::_exit(127);
  // The stop signals are blocked in our threads (a watcher takes them); the child must not inherit
  // that, or the group's SIGTERM at exit would not reach it.
  ::sigprocmask(SIG_SETMASK, &c.open_mask, nullptr);
  ::dup2(c.null_fd, STDIN_FILENO);
  // All pipes and null_fd are close-on-exec, but dup2 copies drop that flag, so only descriptors 0
  // to 2 survive execve. When an output is neither captured nor discarded, the parent's stream
  // stays in place.
  if (c.out_fd >= 0) ::dup2(c.out_fd, STDOUT_FILENO);
  if (c.discard_out) ::dup2(c.null_fd, STDOUT_FILENO);
  if (c.err_fd >= 0) ::dup2(c.err_fd, STDERR_FILENO);
  if (c.discard_err) ::dup2(c.null_fd, STDERR_FILENO);
  // A failed chdir skips execve, and its errno is reported in the same way as a failed exec.
  if (c.working_dir == nullptr || ::chdir(c.working_dir) == 0) ::execve(c.program, c.argv, c.envp);
  const int error = errno;
  // On success, execve closes the close-on-exec exec pipe with nothing written. On failure, the
  // errno is sent through it, and the constructor reads it.
  [[maybe_unused]] auto n = ::write(c.exec_fd, &error, sizeof error);
  ::_exit(127);
}

// vfork: the child borrows our memory until execve instead of copying the page tables (the
// calling thread waits meanwhile); nothing of this frame is used by the child but `c`.
pid_t spawn(const ChildSetup& c) {
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(c);
  return pid;
}

}  // namespace

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> out;
  // Entries without "=" are skipped. For a name that appears twice the first value is kept,
  // because emplace does not overwrite.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

ChildProcess::ChildProcess(const ProcessCommand& command) {
  if (command.argv.empty()) throw std::invalid_argument("no program to start");
  const std::string program = find_program(command.argv[0], command.environment);
  // The arguments are copied so that data() yields the mutable char pointers execve takes. argv
  // and envp point into args and env_texts, which outlive spawn.
  std::vector<std::string> args = command.argv;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (command.environment) {
    for (const auto& [name, value] : *command.environment) env_texts.push_back(name + "=" + value);
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
  }
  // Without an environment of its own, the child inherits this process's environment.
  char* const* child_env = command.environment ? envp.data() : environ;

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int exec_pipe[2] = {-1, -1};
  // fail closes every pipe end made so far (the rest are still -1) and throws system_error for the
  // given errno.
  const auto fail = [&](int error) {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &exec_pipe[0], &exec_pipe[1]})
      close_fd(*fd);
    throw std::system_error(error, std::generic_category(), "cannot start " + command.argv[0]);
  };
  if (command.stdout_mode == OutputMode::CAPTURE && ::pipe2(out_pipe, O_CLOEXEC) != 0) fail(errno);
  if (command.stderr_mode == OutputMode::CAPTURE && ::pipe2(err_pipe, O_CLOEXEC) != 0) fail(errno);
  // The exec pipe is made even when nothing is captured; it is the only way to learn whether
  // execve succeeded.
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) fail(errno);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) fail(errno);

  ChildSetup setup{program.c_str(),
                   argv.data(),
                   child_env,
                   command.working_dir.empty() ? nullptr : command.working_dir.c_str(),
                   null_fd,
                   out_pipe[1],
                   err_pipe[1],
                   exec_pipe[1],
                   command.stdout_mode == OutputMode::DISCARD,
                   command.stderr_mode == OutputMode::DISCARD,
                   command.own_process_group,
                   ::getpid(),
                   {}};
  // An empty mask, so the child unblocks every signal.
  sigemptyset(&setup.open_mask);
  pid_ = spawn(setup);
  if (pid_ < 0) {
    const int error = errno;
    ::close(null_fd);
    fail(error);
  }
  ::close(null_fd);
  // The parent's write ends must be closed, or reads would never see end of file while this
  // process still holds copies.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);
  int exec_error = 0;
  ssize_t n;
  do {
    // The read returns 0 bytes when execve succeeded and the pipe closed, or an int errno when the
    // start failed. vfork has already held this thread until then, so the read does not wait long.
    n = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  // For example, a missing program gives ENOENT. The failed child is reaped first, then "cannot
  // start <name>" is thrown.
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    fail(exec_error);
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // The name is the last part of the path. With no slash, rfind gives npos, npos + 1 wraps to 0,
  // and the whole string is kept.
  name_ = program.substr(program.rfind('/') + 1);
  for (int fd : {out_fd_, err_fd_})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // An unfinished child is killed and reaped, so destruction leaves no zombie.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ProcessOutcome ignored;
    reap(true, ignored);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool ChildProcess::reap(bool block, ProcessOutcome& outcome) {
  // Once a child has ended its result is cached, because waitpid can collect a pid only once.
  if (ended_) {
    outcome.exit_code = ended_outcome_.exit_code;
    outcome.term_signal = ended_outcome_.term_signal;
    return true;
  }
  int status = 0;
  pid_t got;
  do {
    // With WNOHANG, waitpid returns 0 while the child still runs.
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  // A waitpid error other than EINTR also counts as ended, with exit_code and term_signal left at
  // their defaults.
  ended_ = true;
  if (got == pid_ && WIFEXITED(status)) ended_outcome_.exit_code = WEXITSTATUS(status);
  if (got == pid_ && WIFSIGNALED(status)) ended_outcome_.term_signal = WTERMSIG(status);
  outcome.exit_code = ended_outcome_.exit_code;
  outcome.term_signal = ended_outcome_.term_signal;
  return true;
}

bool ChildProcess::wait_for_end(milliseconds budget, ProcessOutcome& outcome) {
  const auto deadline = Clock::now() + budget;
  // The naps grow 2, 4, 8, 16, 32, then stay at 50 ms, and are never longer than the time left.
  auto nap = milliseconds(2);
  for (;;) {
    if (reap(false, outcome)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::min(nap, remaining(deadline)));
    nap = std::min(nap * 2, milliseconds(50));
  }
}

// Reads what is there within `budget`, closing each pipe at its end. Standard output goes to the
// line callback of `limits` when there is one, else into `outcome.out`.
void ChildProcess::pump(milliseconds budget, ProcessOutcome& outcome, const ProcessLimits* limits) {
  pollfd fds[2];
  nfds_t count = 0;
  if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
  if (count == 0) return;
  // A budget of milliseconds::max() is clamped so it fits poll's int timeout.
  const int timeout = static_cast<int>(std::min<std::int64_t>(budget.count(), 1 << 30));
  // On a timeout or poll error nothing is read; the caller's loop calls again.
  if (::poll(fds, count, timeout) <= 0) return;
  char buffer[65536];
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    const bool is_out = fds[i].fd == out_fd_;
    // 0 bytes is end of file, and any other read error also closes that stream. Before closing, an
    // unfinished last stdout line is handed to the callback.
    if (n <= 0) {
      if (is_out && limits && limits->on_stdout_line && !line_buffer_.empty()) {
        std::string last = std::move(line_buffer_);
        line_buffer_.clear();
        limits->on_stdout_line(last);
      }
      close_fd(is_out ? out_fd_ : err_fd_);
      continue;
    }
    const std::string_view piece(buffer, static_cast<std::size_t>(n));
    if (!is_out) {
      // Standard error is capped at kMaxCapturedErrorBytes. Bytes past the cap are still read and
      // dropped, so the child's writes keep flowing.
      if (outcome.err.size() < kMaxCapturedErrorBytes)
        outcome.err.append(piece.substr(0, kMaxCapturedErrorBytes - outcome.err.size()));
    } else if (limits && limits->on_stdout_line) {
      line_buffer_.append(piece);
      std::size_t start = 0;
      // Each complete line goes to the callback without its "\n" and a trailing "\r", while the
      // unfinished tail stays in line_buffer_. For example, "a\r\nb" delivers "a" and keeps "b".
      for (std::size_t eol; (eol = line_buffer_.find('\n', start)) != std::string::npos; start = eol + 1) {
        std::string_view line(line_buffer_.data() + start, eol - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        limits->on_stdout_line(line);
      }
      line_buffer_.erase(0, start);
    } else {
      outcome.out.append(piece);
    }
  }
}

ProcessOutcome ChildProcess::wait(const ProcessLimits& limits) {
  ProcessOutcome outcome;
  // A zero or negative timeout means no deadline.
  const auto deadline = limits.timeout.count() > 0 ? Clock::now() + limits.timeout : Clock::time_point::max();
  try {
    auto nap = milliseconds(2);
    for (;;) {
      // cancel may throw. The catch below stops the child (SIGTERM, then SIGKILL) and rethrows.
      if (limits.cancel) limits.cancel();
      if (Clock::now() >= deadline) {
        outcome.timed_out = true;
        break;
      }
      const auto slice = std::min(kPollSlice, remaining(deadline));
      if (out_fd_ >= 0 || err_fd_ >= 0) {
        pump(slice, outcome, &limits);
        // The exit is checked only once both pipes have closed, so output still in the pipes is
        // read first.
        if (out_fd_ < 0 && err_fd_ < 0 && reap(false, outcome)) break;
      } else {
        // Both outputs ended (or were never captured): wait for the exit in short naps.
        if (reap(false, outcome)) break;
        // Sleeps no longer than the slice, so the deadline and the cancel hook are still checked
        // on time.
        std::this_thread::sleep_for(std::min(nap, slice));
        nap = std::min(nap * 2, milliseconds(50));
      }
    }
  } catch (...) {
    if (!stop(limits.terminate_wait, limits.kill_wait))
      get_logger("corvane.core.process")->warn("{} process did not stop promptly during cancellation", name_);
    throw;
  }
  if (outcome.timed_out) {
    ::kill(pid_, SIGKILL);
    reap(true, outcome);
  } else if (!ended_) {
    reap(true, outcome);
  }
  // Output written just before the end: read what is left, without waiting on a descendant that
  // may still hold a pipe open.
  const auto drain_until = Clock::now() + milliseconds(200);
  // This drain passes no limits, so stdout read here goes to outcome.out even when a line callback
  // is set.
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_until)
    pump(std::min(milliseconds(50), remaining(drain_until)), outcome, nullptr);
  close_fd(out_fd_);
  close_fd(err_fd_);
  // Taken from ended_outcome_, because the drain's pumps do not set these fields.
  outcome.exit_code = ended_outcome_.exit_code;
  outcome.term_signal = ended_outcome_.term_signal;
  return outcome;
}

std::optional<std::string> ChildProcess::read_line(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto eol = line_buffer_.find('\n'); eol != std::string::npos) {
      std::string line = line_buffer_.substr(0, eol);
      line_buffer_.erase(0, eol + 1);
      return line;
    }
    if (out_fd_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    // A poll timeout or error loops back, and the check above then returns nullopt at the
    // deadline.
    if (::poll(&fd, 1, static_cast<int>(remaining(deadline).count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      close_fd(out_fd_);
      // At end of file, an unfinished last line is returned once; after that the answer is
      // nullopt.
      if (line_buffer_.empty()) return std::nullopt;
      std::string last = std::move(line_buffer_);
      line_buffer_.clear();
      return last;
    }
    line_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<ProcessOutcome> ChildProcess::terminate(milliseconds wait) {
  ProcessOutcome outcome;
  // SIGTERM is sent only to a child not yet reaped. The outcome comes back only if the child ends
  // within `wait`.
  if (!ended_) ::kill(pid_, SIGTERM);
  if (!wait_for_end(wait, outcome)) return std::nullopt;
  return outcome;
}

bool ChildProcess::stop(milliseconds terminate_wait, milliseconds kill_wait) {
  // If SIGTERM does not end the child within terminate_wait, SIGKILL follows. The answer tells
  // whether it ended within kill_wait.
  if (terminate(terminate_wait)) return true;
  ::kill(pid_, SIGKILL);
  ProcessOutcome ignored;
  return wait_for_end(kill_wait, ignored);
}

// Starts the command and waits for it under the limits. The ChildProcess destructor kills and
// reaps the child if wait throws.
ProcessOutcome run_process(const ProcessCommand& command, const ProcessLimits& limits) {
  ChildProcess child(command);
  return child.wait(limits);
}

}  // namespace corvane::core
