#pragma once
// Counters that one thread writes and any thread reads: a scrape or a summary
// sums them over the workers without a lock and without disturbing the
// writer. With one writer a relaxed load and store is enough; no
// read-modify-write is needed, so counting costs no more than a plain add.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessvane {

class Counter {
 public:
  // Only the owning thread calls them.
  void add() noexcept { add(1); }
  void add(std::uint64_t n) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t read() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value the owning thread sets and any thread reads.
class Level {
 public:
  void set(std::uint64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
  std::uint64_t read() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The upper bounds of the duration buckets, in microseconds: from a cached
// answer (well under a millisecond) to the longest evaluation budget.
inline constexpr std::array<std::uint64_t, 14> kDurationBucketsUs = {
    1'000,   2'500,   5'000,     10'000,    25'000,    50'000,     100'000,
    250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000, 20'000'000};

// How long something took, counted per bucket (not cumulative; the last slot
// is everything beyond the last bound) with the sum of the durations.
struct DurationHistogram {
  std::array<Counter, kDurationBucketsUs.size() + 1> buckets;
  Counter sum_us;

  void record(std::uint64_t us) noexcept {
    std::size_t slot = 0;
    while (slot < kDurationBucketsUs.size() && us > kDurationBucketsUs[slot]) ++slot;
    buckets[slot].add();
    sum_us.add(us);
  }
};

// A snapshot, or the sum of several threads' histograms.
struct DurationTotals {
  std::array<std::uint64_t, kDurationBucketsUs.size() + 1> buckets{};
  std::uint64_t sum_us = 0;

  DurationTotals& operator+=(const DurationHistogram& histogram) noexcept {
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += histogram.buckets[i].read();
    sum_us += histogram.sum_us.read();
    return *this;
  }
  std::uint64_t count() const noexcept {
    std::uint64_t total = 0;
    for (const std::uint64_t n : buckets) total += n;
    return total;
  }
};

}  // namespace tessvane
