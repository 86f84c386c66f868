/*
 * Keeps each server's smoothed round-trip time, its variation and its timeout back-off, computed
 * in integer microseconds and milliseconds.
 */
#include "dns/server_timing.h"

#include <algorithm>
#include <cstdlib>

namespace tessvane {

std::uint32_t ServerTiming::rto_ms() const noexcept {
  std::int64_t rto = kInitialRtoMs;
  // Rounds up to whole ms: srtt 50000 µs and rttvar 25000 µs give (50000 + 100000 + 999) / 1000 =
  // 150.
  if (measured_) rto = (srtt_us_ + 4 * rttvar_us_ + 999) / 1000;
  rto = std::max<std::int64_t>(rto, kRtoFloorMs);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(rto, ceiling_ms_));
}

void ServerTiming::note_reply(std::int64_t rtt_ms, std::int64_t now_ms) noexcept {
  last_reply_ms_ = now_ms;
  const std::int64_t sample = std::max<std::int64_t>(rtt_ms, 0) * 1000;
  if (!measured_) {
    srtt_us_ = sample;
    rttvar_us_ = sample / 2;
    measured_ = true;
  } else {
    rttvar_us_ = (3 * rttvar_us_ + std::llabs(srtt_us_ - sample)) / 4;
    srtt_us_ = (7 * srtt_us_ + sample) / 8;
  }
  failures_ = 0;
  backoff_until_ms_ = 0;
}

void ServerTiming::note_timeout(std::int64_t now_ms) noexcept {
  // failures_ is at least 1 before the shift, so back-offs run 1000, 2000, 4000 ms and so on; from
  // the sixth failure 32000 is capped to 30000.
  if (failures_ < 32) ++failures_;
  const std::int64_t backoff =
      std::min<std::int64_t>(kFirstBackoffMs << std::min<std::uint32_t>(failures_ - 1, 15),
                             kMaxBackoffMs);
  backoff_until_ms_ = now_ms + backoff;
}

}  // namespace tessvane
