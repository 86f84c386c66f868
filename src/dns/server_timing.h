#pragma once
// What one resolver has learnt of each nameserver's speed and failures, and
// the order of servers it derives from that.
//
// Each server keeps a smoothed round-trip time and its variation (RFC 6298,
// as Unbound and TCP do), from which its retransmission time-out (RTO) comes:
// srtt + 4 * rttvar, never below kRtoFloorMs and never above the configured
// per-attempt time-out. Every attempt has its own socket, so a reply names
// the attempt it answers and every sample is exact, late replies included
// (no Karn ambiguity). A server that has not answered yet starts at
// kInitialRtoMs, so that a dead server costs the first lookups a fraction of
// a second.
//
// A server whose attempt passed its RTO without a reply is in back-off: it is
// asked after every server that is not, for 1 s after its first such
// failure, doubling up to kMaxBackoffMs while the failures go on. The first
// reply from it (to any attempt, late ones included) ends the back-off.
//
// All times are monotonic milliseconds passed in by the caller, so the rules
// can be checked without waiting. Belongs to the thread of its resolver.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessvane {

inline constexpr std::uint32_t kRtoFloorMs = 150;
inline constexpr std::uint32_t kInitialRtoMs = 400;
inline constexpr std::int64_t kFirstBackoffMs = 1000;
inline constexpr std::int64_t kMaxBackoffMs = 30000;

class ServerTiming {
 public:
  // ceiling_ms: the configured per-attempt time-out (at least 1).
  explicit ServerTiming(std::uint32_t ceiling_ms) noexcept : ceiling_ms_(ceiling_ms) {}

  // The wait before the next server is asked: the RTO within [floor,
  // ceiling], or the ceiling when that is lower than the floor.
  std::uint32_t rto_ms() const noexcept;
  bool in_backoff(std::int64_t now_ms) const noexcept { return now_ms < backoff_until_ms_; }
  std::uint32_t failures() const noexcept { return failures_; }
  bool measured() const noexcept { return measured_; }
  std::uint32_t srtt_ms() const noexcept { return static_cast<std::uint32_t>(srtt_us_ / 1000); }

  // A reply from the server at now_ms, rtt_ms after the attempt it answers
  // was sent.
  void note_reply(std::int64_t rtt_ms, std::int64_t now_ms = 0) noexcept;
  // When the last reply came (0: none yet).
  std::int64_t last_reply_ms() const noexcept { return last_reply_ms_; }
  // An attempt on the server passed its RTO without a reply at now_ms.
  void note_timeout(std::int64_t now_ms) noexcept;

 private:
  std::uint32_t ceiling_ms_;
  // Microseconds, so that the averages keep their fractions of a millisecond.
  std::int64_t srtt_us_ = 0;
  std::int64_t rttvar_us_ = 0;
  bool measured_ = false;
  std::uint32_t failures_ = 0;
  std::int64_t backoff_until_ms_ = 0;
  std::int64_t last_reply_ms_ = 0;
};

// The order in which one lookup asks the servers: starting from rotation
// start (the index after the server that answered last) and going round,
// every server not in back-off, then those in back-off, each group in
// rotation order. usable(i) false leaves server i out (the health monitor
// marks it down).
template <typename Usable>
std::vector<std::size_t> attempt_order(const std::vector<ServerTiming>& servers,
                                       std::size_t rotation_start, std::int64_t now_ms,
                                       Usable usable) {
  std::vector<std::size_t> order;
  const std::size_t count = servers.size();
  order.reserve(count);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t index = (rotation_start + i) % count;
      if (!usable(index)) continue;
      if (servers[index].in_backoff(now_ms) == (pass == 1)) order.push_back(index);
    }
  }
  return order;
}

}  // namespace tessvane
