#pragma once
// What one worker counts of the messages it answers. Only the worker's
// thread writes its counters (a relaxed load and store, no read-modify-write
// needed with one writer); any thread may read them at any time, relaxed,
// without a lock, and sum them over the workers.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessvane {

// Why a message was answered SMFIR_TEMPFAIL.
enum class TempfailCause : std::uint8_t {
  HeaderLimit,      // its headers exceeded MaxHeaders or MaxHeaderBytes
  HeaderNotQueued,  // the header its answer records could not be queued
  PolicyFailed,     // the policy answered tempfail or could not answer
};
inline constexpr std::size_t kTempfailCauseCount = 3;
// Slots for the policy's verdict cases and for the SPF result words (by
// their numbers, none = 0 to permerror = 6).
inline constexpr std::size_t kVerdictCaseSlots = 8;
inline constexpr std::size_t kResultSlots = 7;

class Counter {
 public:
  // Only the owning worker's thread calls it.
  void add() noexcept { value_.store(value_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::uint64_t read() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct MessageCounters {
  // Indexed by the policy's verdict case and by the result word's number.
  std::array<Counter, kVerdictCaseSlots> by_case;
  std::array<Counter, kResultSlots> by_result;
  std::array<Counter, kTempfailCauseCount> tempfail_by_cause;

  Counter& tempfail(TempfailCause cause) noexcept {
    return tempfail_by_cause[static_cast<std::size_t>(cause)];
  }
};

// A snapshot, or the sum of several workers' counters.
struct CounterTotals {
  std::array<std::uint64_t, kVerdictCaseSlots> by_case{};
  std::array<std::uint64_t, kResultSlots> by_result{};
  std::array<std::uint64_t, kTempfailCauseCount> tempfail_by_cause{};

  CounterTotals& operator+=(const MessageCounters& counters) noexcept {
    for (std::size_t i = 0; i < by_case.size(); ++i) by_case[i] += counters.by_case[i].read();
    for (std::size_t i = 0; i < by_result.size(); ++i) by_result[i] += counters.by_result[i].read();
    for (std::size_t i = 0; i < tempfail_by_cause.size(); ++i) {
      tempfail_by_cause[i] += counters.tempfail_by_cause[i].read();
    }
    return *this;
  }
  std::uint64_t tempfail(TempfailCause cause) const noexcept {
    return tempfail_by_cause[static_cast<std::size_t>(cause)];
  }
};

}  // namespace tessvane
