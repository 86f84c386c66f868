#include "base/timer_queue.h"

#include <algorithm>
#include <limits>

namespace tessvane {

TimerId TimerQueue::add(std::int64_t deadline_ms, TimerHandler& handler) {
  const TimerId id{deadline_ms, next_sequence_};
  timers_.emplace(Key{deadline_ms, id.sequence}, &handler);
  ++next_sequence_;
  return id;
}

void TimerQueue::cancel(TimerId id) noexcept {
  if (id.valid()) timers_.erase(Key{id.deadline_ms, id.sequence});
}

std::optional<std::int64_t> TimerQueue::next_deadline() const noexcept {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

std::optional<int> TimerQueue::wait_ms(std::int64_t now_ms,
                                       std::optional<int> cap_ms) const noexcept {
  const std::optional<std::int64_t> deadline = next_deadline();
  if (!deadline) return cap_ms;
  const std::int64_t cap = cap_ms ? *cap_ms : std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp<std::int64_t>(*deadline - now_ms, 0, cap));
}

// Without the vptr check of UndefinedBehaviorSanitizer here: it probes the
// handler's memory through a pipe, which it cannot open when the process's
// descriptor table is full, and that is exactly when the worker's
// accept-retry timer fires; it then reports every handler as invalid.
#if defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
void TimerQueue::fire_due(std::int64_t now_ms) noexcept {
  // Timers added by the handlers below get later sequence numbers and wait
  // for the next call, so a handler that re-arms at once cannot spin here.
  const std::uint64_t limit = next_sequence_;
  for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now_ms;) {
    if (it->first.second >= limit) {
      ++it;
      continue;
    }
    TimerHandler* handler = it->second;
    timers_.erase(it);
    handler->on_timer();
    // The handler may have changed the map: start again from the front.
    it = timers_.begin();
  }
}

}  // namespace tessvane
