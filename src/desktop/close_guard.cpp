/*
 * Decides on each closing request whether the window may close, asking through the injected
 * confirm when tasks are active or their number is unknown, and remembering a Yes.
 */
#include "desktop/close_guard.h"

#include "core/logging.h"

namespace corvane::desktop {

std::string close_question(int active_count) {
  return "当前有 " + std::to_string(active_count) + " 个检测任务正在执行。\n关闭后将中断本次检测，是否仍然退出？";
}

bool CloseGuard::on_closing() {
  if (close_approved_) return true;
  int active = 0;
  try {
    active = count_active_();
  } catch (const std::exception& e) {
    // Not knowing is treated as having work to lose: the user decides.
    core::get_logger("desktop")->error("counting active tasks failed: {}", e.what());
    active = -1;
  }
  // Any negative count, thrown or returned, gets the unknown-state question.
  if (active == 0 || (active < 0 && confirm_("无法确定是否有检测任务正在执行。\n是否仍然退出？"))) {
    close_approved_ = true;
    return true;
  }
  if (active > 0 && confirm_(close_question(active))) {
    close_approved_ = true;
    return true;
  }
  return false;
}

}  // namespace corvane::desktop
