/*
 * Runs one IsolatedWork in a forked child, so that a crash, abort, hang or runaway allocation ends
 * only the child. The parent creates a close-on-exec pipe and an in-memory file that becomes the
 * child's standard error, then forks. It reads the child's tagged answer from the pipe, and every
 * 250 ms it calls the cancel hook and checks the time limit. When the pipe reaches its end or the
 * child is killed, the wait status and the first received byte decide which field of
 * IsolatedOutcome is filled. The standard-error file is read back only when the child ended some
 * other way.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/platform/isolated_call.h"

namespace corvane::core::platform {
namespace {

// Retries on EINTR and on short writes. Any other failure, or a write of zero bytes, gives up on
// the rest, and the parent then sees only what got through.
void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The last non-empty line of what the child wrote to its standard error.
std::string last_error_line(int fd) {
  char text[4096];
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // Only the last 4096 bytes are read: a 10000-byte file is read from offset 5904. pread takes an
  // explicit offset, so moving the file position with lseek does no harm.
  const off_t from = size > off_t(sizeof text) ? size - off_t(sizeof text) : 0;
  const ssize_t n = ::pread(fd, text, sizeof text, from);
  if (n <= 0) return {};
  std::string all(text, static_cast<std::size_t>(n));
  while (!all.empty() && (all.back() == '\n' || all.back() == ' ')) all.pop_back();
  // After the trailing newlines and spaces are trimmed, the last line is the text after the last
  // remaining newline. For example, "first line\nlast words  \n\n" gives "last words".
  const std::size_t start = all.rfind('\n');
  return start == std::string::npos ? all : all.substr(start + 1);
}

// Caps the address space at its present size plus `budget`.
void limit_memory(std::uint64_t budget) {
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  // If statm cannot be read, no cap is set at all.
  if (pages == 0) return;
  // The first field of statm is the total program size in pages. For example, 10000 pages of 4096
  // bytes plus a 64 MiB budget gives a cap of 40960000 + 67108864 bytes.
  const std::uint64_t size = std::uint64_t(pages) * std::uint64_t(::sysconf(_SC_PAGESIZE)) + budget;
  const rlimit limit{size, size};
  ::setrlimit(RLIMIT_AS, &limit);
}

// The child's answer on its pipe: "=" and the work's answer, or "!" and what the work threw.
[[noreturn]] void run_child(const IsolatedWork& work, const std::string& request, int result_fd, int error_fd,
                            std::uint64_t memory_budget) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Past the cap, allocations fail inside the child, and the work sees them (for new, as
  // std::bad_alloc); this is reported as a work error instead of the child being killed.
  if (memory_budget > 0) limit_memory(memory_budget);
  // Standard error now goes to the memory file, from which the parent takes the last line after an
  // abnormal end.
  if (error_fd >= 0) ::dup2(error_fd, STDERR_FILENO);
  // Keep only the result pipe (as descriptor 3): the pipes of other threads' children must not
  // stay open here, or their parents would wait for this child's end.
  if (result_fd != 3) ::dup2(result_fd, 3);
  // close_range from 4 upward also closes the original pipe and memory-file descriptors once they
  // have been copied to 3 and 2.
  result_fd = 3;
  ::close_range(4, ~0U, 0);
  // The exit status stays 0 because the answer is told by its first byte, "=" or "!". A non-zero
  // status therefore means the work never came back.
  int code = 0;
  std::string answer;
  try {
    answer = "=" + work.run(request);
  } catch (const std::exception& e) {
    answer = std::string("!") + e.what();
  } catch (...) {
    answer = "!unknown error";
  }
  write_all(result_fd, answer);
  ::_exit(code);
}

}  // namespace

IsolatedOutcome run_isolated(const IsolatedWork& work, const std::string& request,
                             const std::function<void()>& cancel, const IsolationLimits& limits) {
  IsolatedOutcome outcome;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    outcome.started = false;
    outcome.start_error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return outcome;
  }
  // If memfd_create fails it returns -1, the child keeps the parent's standard error, and
  // last_error_line stays empty.
  const int error_fd = ::memfd_create("forked-call-stderr", MFD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.started = false;
    outcome.start_error = std::string("cannot start a child process: ") + std::strerror(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (error_fd >= 0) ::close(error_fd);
    return outcome;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // run_child never returns, so the child cannot reach the parent's code below.
    run_child(work, request, pipe_fds[1], error_fd, limits.memory_budget);
  }
  ::close(pipe_fds[1]);
  // The parent's write end is already closed at this point, so read returns 0 once the child's
  // copy closes when it exits.
  const int fd = pipe_fds[0];
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  bool timed_out = false;
  try {
    char buffer[4096];
    for (;;) {
      pollfd waiting{fd, POLLIN, 0};
      // The 250 ms timeout bounds how often the cancel hook and the deadline are checked when the
      // child writes nothing.
      const int ready = ::poll(&waiting, 1, 250);
      // cancel may throw to abandon the call; the catch below kills and reaps the child, closes
      // both descriptors, then rethrows.
      if (cancel) cancel();
      // A time limit of zero means no limit.
      if (limits.time_limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
        // A child that hangs (a lock inherited in a taken state, an endless loop) is ended.
        ::kill(pid, SIGKILL);
        timed_out = true;
        break;
      }
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 is end of file: the child has exited or closed its end.
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fd);
    if (error_fd >= 0) ::close(error_fd);
    throw;
  }
  ::close(fd);
  int status = 0;
  // This also reaps a child that was killed for its deadline, so no zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    outcome.killed = true;
    outcome.timed_out = true;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !received.empty() && received[0] == '=') {
    outcome.answer = received.substr(1);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !received.empty()) {
    outcome.work_error = received.substr(1);
  } else {
    // killed is true for a SIGKILL from any sender.
    outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // For example, abort gives "stopped with signal 6" and _Exit(3) gives "exited with status 3".
    // A clean exit that wrote nothing also lands here, as "exited with status 0".
    outcome.ending = WIFSIGNALED(status) ? "stopped with signal " + std::to_string(WTERMSIG(status))
                                         : "exited with status " + std::to_string(WEXITSTATUS(status));
    if (error_fd >= 0) outcome.last_error_line = last_error_line(error_fd);
  }
  if (error_fd >= 0) ::close(error_fd);
  return outcome;
}

// Always answers nullopt.
std::optional<int> run_isolated_worker() { return std::nullopt; }

}  // namespace corvane::core::platform
