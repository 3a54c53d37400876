#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/platform.h"

namespace corvane::core::platform {
namespace {

// Forks a child that leads a fresh process group and has one more member (a grandchild); the
// leader (`call_as_leader`) or the member calls terminate_own_process_group(). Answers 0 when the
// outcome is right: as leader, the member died of SIGTERM and the leader lived on; as member, the
// call declined and the leader lived on (had the member signalled the group, the leader would have
// died of SIGTERM, answered as 100 + signal). Only async-signal-safe calls run after fork().
int run_in_own_group(bool call_as_leader) {
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    const pid_t member = fork();
    if (member == 0) {
      if (!call_as_leader) _exit(terminate_own_process_group() ? 2 : 0);
      for (;;) pause();
    }
    int status = 0;
    if (!call_as_leader) {
      waitpid(member, &status, 0);  // the leader would have died of SIGTERM if the member signalled it
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    if (!terminate_own_process_group()) _exit(2);
    waitpid(member, &status, 0);
    _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(ProcessGroup, SignalsTheGroupOnlyWhenLeadingIt) {
  EXPECT_EQ(run_in_own_group(true), 0) << "the leader ends its group's other members and survives";
  EXPECT_EQ(run_in_own_group(false), 0) << "a member that does not lead its group signals nobody";
}

}  // namespace
}  // namespace corvane::core::platform
