#pragma once
// The one-line summary SIGUSR1 asks for: what the main thread can read about
// the run without taking a lock or disturbing a worker. Taking the snapshot
// and formatting it are apart, so that counters the workers keep for
// themselves can join the snapshot without changing how it is asked for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "milter/message_counters.h"

namespace tessvane {

class HealthMonitor;

struct RunSnapshot {
  std::int64_t uptime_s = 0;
  std::uint64_t generation = 0;               // configuration generation in force
  std::size_t workers = 0;                    // worker threads serving
  std::size_t workers_current = 0;            // of those, how many acknowledged it
  std::optional<std::size_t> nameservers_up;  // none without a health monitor
  std::size_t nameservers = 0;
  CounterTotals messages;  // summed over the workers (add_worker_counters)
};

// The snapshot at this moment. started_ms: the wall-clock time start-up
// completed; monitor may be null.
RunSnapshot take_run_snapshot(std::int64_t started_ms, std::size_t workers,
                              const HealthMonitor* monitor) noexcept;

// Adds one worker's message counters to the snapshot (read without a lock).
void add_worker_counters(RunSnapshot& snapshot, const MessageCounters& counters) noexcept;

// "summary: up 3600s, config generation 2, workers 4 (4 on the current
// generation), nameservers up 2 of 2, messages 12 (none 1, neutral 0, pass 9,
// fail 1, softfail 1, temperror 0, permerror 0), tempfail 0, dns queries 5
// (timeouts 0), cache hits 7 of 12 lookups".
std::string format_run_summary(const RunSnapshot& snapshot);

}  // namespace tessvane
