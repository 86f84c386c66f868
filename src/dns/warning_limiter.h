#pragma once
// A warning that can repeat for every message (every nameserver marked down,
// and the like) is written at most once per window: the first occurrence is
// logged, the next ones within the window are only counted, and the first
// one after the window is logged with the count of those it stood for. One
// limiter belongs to one thread (a worker's resolver), so the bound is per
// worker and needs no lock.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessvane {

inline constexpr std::int64_t kWarningWindowMs = 10'000;

class WarningLimiter {
 public:
  // True when this occurrence at now_ms (monotonic) is to be logged; then
  // suffix() says how many were held back before it.
  bool admit(std::int64_t now_ms) noexcept;
  // "" when none was held back, else " (N more since the last)".
  std::string suffix() const;

 private:
  std::int64_t window_end_ms_ = 0;
  bool started_ = false;
  std::uint64_t held_ = 0;    // counted, not logged, in the current window
  std::uint64_t stood_ = 0;   // held back before the occurrence just admitted
};

}  // namespace tessvane
