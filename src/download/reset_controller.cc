/*
 * Keeps one timestamp per spent entry and drops those as old as the window before each use, so a
 * place frees itself with time.
 */
#include "download/reset_controller.h"

namespace velmora::download {

void ResetController::ExpireLocked() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(entries_, [&](auto t) { return now - t >= window_; });
}

void ResetController::AddResetNum() {
  std::lock_guard lock(mu_);
  ExpireLocked();
  entries_.push_back(std::chrono::steady_clock::now());
}

// Reserves nothing; the place is taken only by a later AddResetNum.
bool ResetController::CanReset() {
  std::lock_guard lock(mu_);
  ExpireLocked();
  return static_cast<int>(entries_.size()) < max_;
}

}  // namespace velmora::download
