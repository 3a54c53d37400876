#include <signal.h>
#include <unistd.h>

#include "core/platform/platform.h"

namespace corvane::core::platform {

bool terminate_own_process_group() {
  if (getpgrp() != getpid()) return false;
  // The signal reaches the whole group, this process included: ignore it here while it is sent.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGTERM, &ignore, &previous);
  const bool sent = kill(0, SIGTERM) == 0;
  // Where SIGTERM is blocked the copy sent to this process stays pending; ignoring it once more
  // discards it before the previous action returns.
  sigaction(SIGTERM, &ignore, nullptr);
  sigaction(SIGTERM, &previous, nullptr);
  return sent;
}

}  // namespace corvane::core::platform
