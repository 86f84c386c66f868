#pragma once
// The nameserver up/down marks that the health monitor thread writes and
// every worker's resolver reads. Each flag is one byte read and written whole
// with relaxed ordering: a reader may act on a mark one probe cycle old, and
// nothing else is ordered by them. The server count is fixed before the
// record is published to other threads and never changes afterwards.
//
// Every change of a mark from down to up also advances a recovery counter,
// so that each resolver can drop what it remembered of the outage (its
// time-out entries) at its next lookup without being told directly.
//
// Beside each mark, what the server's last answered probe said of recursion
// (its RA bit), so that resolvers can leave a server that answers only for
// its own zones aside while a recursive one is configured.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessvane {

inline constexpr std::size_t kMaxMonitoredServers = 8;

// What a server's answers say of recursion; Unknown until one arrived.
enum class Recursion : std::uint8_t { Unknown = 0, Available = 1, Unavailable = 2 };

class HealthMarks {
 public:
  // Every server below the count starts up, the slots beyond it down.
  explicit HealthMarks(std::size_t server_count) noexcept
      : server_count_(std::min(server_count, kMaxMonitoredServers)) {
    for (std::size_t i = 0; i < kMaxMonitoredServers; ++i) {
      up_[i].store(i < server_count_ ? 1 : 0, std::memory_order_relaxed);
    }
  }
  HealthMarks(const HealthMarks&) = delete;
  HealthMarks& operator=(const HealthMarks&) = delete;

  std::size_t server_count() const noexcept { return server_count_; }

  // False for an index at or beyond the server count.
  bool is_up(std::size_t index) const noexcept {
    return index < server_count_ && up_[index].load(std::memory_order_relaxed) != 0;
  }
  // Ignored for an index at or beyond the server count.
  void set_up(std::size_t index, bool up) noexcept {
    if (index >= server_count_) return;
    const std::uint8_t before = up_[index].exchange(up ? 1 : 0, std::memory_order_relaxed);
    if (up && before == 0) recoveries_.fetch_add(1, std::memory_order_relaxed);
  }
  // Unknown for an index at or beyond the server count.
  Recursion recursion(std::size_t index) const noexcept {
    if (index >= server_count_) return Recursion::Unknown;
    return static_cast<Recursion>(recursion_[index].load(std::memory_order_relaxed));
  }
  // The state before; ignored (Unknown) for an index at or beyond the count.
  Recursion set_recursion(std::size_t index, Recursion state) noexcept {
    if (index >= server_count_) return Recursion::Unknown;
    return static_cast<Recursion>(
        recursion_[index].exchange(static_cast<std::uint8_t>(state), std::memory_order_relaxed));
  }
  // How many times a server came back up; only its changes matter.
  std::uint32_t recoveries() const noexcept {
    return recoveries_.load(std::memory_order_relaxed);
  }

 private:
  std::size_t server_count_;
  std::array<std::atomic<std::uint8_t>, kMaxMonitoredServers> up_;
  std::array<std::atomic<std::uint8_t>, kMaxMonitoredServers> recursion_{};
  std::atomic<std::uint32_t> recoveries_{0};
};

}  // namespace tessvane
