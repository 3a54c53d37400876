// Windows: every child process runs in a kill-on-close job of its own (child_start.h), so ending
// the program's other processes at exit means ending those jobs; a child that could not be put
// into a job is ended with its descendants by "taskkill /F /T /PID <its id>". Windows has no
// process groups to lead: the program's own children are always its to end.
#include "core/platform/platform.h"
#include "core/platform/windows/child_start.h"

namespace corvane::core::platform {

bool terminate_own_process_group() { return windows::end_registered_children(); }

}  // namespace corvane::core::platform
