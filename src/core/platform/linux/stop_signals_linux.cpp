#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/platform.h"

namespace corvane::core::platform {
namespace {

// Written by the handler, read by wait_stop_signal(): one byte per request, the signal's number.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const auto written = write(stop_pipe[1], &byte, 1);
  errno = saved;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  // A handler rather than sigwait alone: threads that shared libraries start while they load (the
  // WebKit JavaScript engine does) have the signals unblocked, and the default action there would
  // end the program without its stop sequence.
  if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int wait_stop_signal() {
  const sigset_t set = stop_signal_set();
  if (stop_pipe[0] < 0) {  // no handler: take the signal from the blocked set
    int number = 0;
    while (sigwait(&set, &number) != 0) {
    }
    return number;
  }
  // This thread takes the requests from here on, through the handler like any other thread.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  while (true) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(stop_pipe[0], &readable);
    select(stop_pipe[0] + 1, &readable, nullptr, nullptr, nullptr);
    unsigned char byte = 0;
    if (read(stop_pipe[0], &byte, 1) == 1) {
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      return byte;
    }
  }
}

}  // namespace corvane::core::platform
