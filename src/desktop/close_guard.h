// Whether the desktop window may close: with checks pending or running the user is asked first
// ("No" preselected); once the user agreed, later closing requests pass without asking again.
// Refusing keeps the window open and changes nothing. Used on the GUI thread only.
#pragma once

#include <functional>
#include <string>

namespace corvane::desktop {

// The question shown for `active_count` active tasks.
std::string close_question(int active_count);

class CloseGuard {
 public:
  // `count_active` counts the pending and running tasks; `confirm` shows the question and answers
  // whether the user chose "Yes".
  CloseGuard(std::function<int()> count_active, std::function<bool(const std::string&)> confirm)
      : count_active_(std::move(count_active)), confirm_(std::move(confirm)) {}

  // The window asks to close: true allows it.
  bool on_closing();
  // Closing is approved without a question from now on (e.g. the program was told to stop).
  void approve() { close_approved_ = true; }
  bool approved() const { return close_approved_; }

 private:
  std::function<int()> count_active_;
  std::function<bool(const std::string&)> confirm_;
  bool close_approved_ = false;
};

}  // namespace corvane::desktop
