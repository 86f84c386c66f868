/*
 * Holds the out-of-line members of the change batch that both event-queue backends share.
 */
#include "sys/event_queue_batch.h"

#include <algorithm>

namespace tessvane::sys::detail {

void ChangeBatch::forget(int descriptor) noexcept {
  const auto all = std::span(changes).first(count);
  // remove_if packs the surviving pending changes, in order, at the front. count shrinks to their
  // number, and the stale tail is ignored.
  const auto kept = std::remove_if(all.begin(), all.end(), [descriptor](const PendingChange& c) {
    return c.descriptor == descriptor;
  });
  count = static_cast<std::size_t>(kept - all.begin());
  std::erase_if(carried, [descriptor](const Event& e) { return e.descriptor == descriptor; });
}

std::size_t ChangeBatch::take_carried(std::span<Event> events) noexcept {
  const std::size_t n = std::min(events.size(), carried.size());
  std::copy_n(carried.begin(), n, events.begin());
  // Events are taken from the front, so kept events come out in the order they were carried.
  carried.erase(carried.begin(), carried.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

}  // namespace tessvane::sys::detail
