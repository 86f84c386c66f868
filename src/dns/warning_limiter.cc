/*
 * admit opens a new window at each logged occurrence and hands the count held in the window before
 * to suffix.
 */
#include "dns/warning_limiter.h"

#include "base/text.h"

namespace tessvane {

bool WarningLimiter::admit(std::int64_t now_ms) noexcept {
  // The first call is always admitted, since started_ is still false.
  if (started_ && now_ms < window_end_ms_) {
    ++held_;
    return false;
  }
  started_ = true;
  window_end_ms_ = now_ms + kWarningWindowMs;
  stood_ = held_;
  held_ = 0;
  return true;
}

std::string WarningLimiter::suffix() const {
  if (stood_ == 0) return {};
  return cat(" (", stood_, " more since the last)");
}

}  // namespace tessvane
