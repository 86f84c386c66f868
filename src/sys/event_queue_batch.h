#pragma once
// What both event-queue backends keep the same way (private to them): the
// batch of interest changes not yet submitted, and the events kept for later
// in the pass (readiness returned by an early submission, refused changes
// that did not fit).

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "sys/event_queue.h"

namespace tessvane::sys::detail {

struct PendingChange {
  int descriptor = -1;
  Interest interest = Interest::ReadEdge;
  Tag tag = 0;
};

struct ChangeBatch {
  std::array<PendingChange, kMaxPendingChanges> changes{};
  std::size_t count = 0;
  std::vector<Event> carried;

  bool full() const noexcept { return count == kMaxPendingChanges; }
  std::span<const PendingChange> pending() const noexcept {
    return std::span(changes).first(count);
  }
  // The caller submits a full batch first.
  void add(int descriptor, Interest interest, Tag tag) noexcept {
    changes[count++] = {descriptor, interest, tag};
  }
  // Drops the descriptor's pending changes and kept events.
  void forget(int descriptor) noexcept;
  // Moves up to events.size() kept events into events; returns how many.
  std::size_t take_carried(std::span<Event> events) noexcept;
};

}  // namespace tessvane::sys::detail
