/*
 * Reads CLOCK_REALTIME and CLOCK_MONOTONIC as signed nanoseconds, returning 0 when a read fails;
 * monotonic_ms truncates the nanosecond reading.
 */
#include "base/clock.h"

#include <time.h>

namespace tessvane {

std::int64_t wall_clock_ns() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t monotonic_ms() noexcept {
  return monotonic_ns() / 1'000'000;
}

std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace tessvane
