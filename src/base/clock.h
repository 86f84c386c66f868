#pragma once
// The clocks, and which serves what. A clock that cannot be read counts as 0.
//
// - The wall clock (CLOCK_REALTIME), as the system's shared rules ask:
//   nanoseconds for elapsed-time fields (the verdict line's elapsed=),
//   milliseconds for report rate limits (refused connections) and the
//   readiness wait of daemonizing.
// - Its coarse form (sys::coarse_wall_clock_ms and _s, within a scheduler
//   tick) where a reading is taken at every lookup: the evaluation's time
//   budget (spf/evaluation.h budget_clock_ms) and cache lifetimes.
// - The monotonic clock (CLOCK_MONOTONIC), milliseconds, for every deadline
//   on an event loop's timer queue: DNS time-outs and the worker's own (the
//   drain deadline, the accept retry, the log hold). A step of the wall
//   clock must neither stretch nor cut them. In nanoseconds, for the
//   durations the metrics count (evaluations, DNS queries).

#include <cstdint>

namespace tessvane {

std::int64_t wall_clock_ns() noexcept;
inline std::int64_t wall_clock_ms() noexcept {
  return wall_clock_ns() / 1'000'000;
}
inline std::int64_t wall_clock_s() noexcept {
  return wall_clock_ns() / 1'000'000'000;
}

// Milliseconds of CLOCK_MONOTONIC.
std::int64_t monotonic_ms() noexcept;
// Nanoseconds of CLOCK_MONOTONIC.
std::int64_t monotonic_ns() noexcept;

}  // namespace tessvane
