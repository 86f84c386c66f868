/*
 * Builds the line logged on SIGUSR1 in two steps. take_run_snapshot reads the uptime, the
 * configuration generation with how many worker slots acknowledged it, and the nameserver health
 * marks. add_worker_counters then folds each worker's message counters into that value, and
 * format_run_summary renders the result.
 */
#include "daemon/run_summary.h"

#include <algorithm>

#include "base/clock.h"
#include "base/text.h"
#include "config/generation.h"
#include "dns/health_monitor.h"
#include "spf/spf_result.h"

namespace tessvane {

RunSnapshot take_run_snapshot(std::int64_t started_ms, std::size_t workers,
                              const HealthMonitor* monitor) noexcept {
  RunSnapshot snapshot;
  // Clamped at zero, so a wall clock stepped back before started_ms gives 0 rather than a negative
  // uptime. The division truncates: 5999 ms gives 5 s.
  snapshot.uptime_s = std::max<std::int64_t>(0, (wall_clock_ms() - started_ms) / 1000);
  const GenerationRecord& record = generation_record();
  snapshot.generation = record.generation();
  snapshot.workers = workers;
  // Only slots the generation record has are read: with 4 workers and 3 record slots, at most 3
  // count as current.
  const std::size_t slots = std::min(workers, record.worker_count());
  for (std::size_t i = 0; i < slots; ++i) {
    if (record.acknowledged(i) >= snapshot.generation) ++snapshot.workers_current;
  }
  if (monitor != nullptr) {
    const HealthMarks& marks = monitor->marks();
    snapshot.nameservers = marks.server_count();
    std::size_t up = 0;
    for (std::size_t i = 0; i < marks.server_count(); ++i) up += marks.is_up(i) ? 1 : 0;
    snapshot.nameservers_up = up;
  }
  return snapshot;
}

void add_worker_counters(RunSnapshot& snapshot, const MessageCounters& counters) noexcept {
  snapshot.messages += counters;
}

std::string format_run_summary(const RunSnapshot& snapshot) {
  std::string line = cat("summary: up ", snapshot.uptime_s, "s, config generation ",
                         snapshot.generation, ", workers ", snapshot.workers, " (",
                         snapshot.workers_current, " on the current generation)");
  // Set only when take_run_snapshot was given a monitor; its absence prints "not monitored" rather
  // than "0 of 0".
  if (snapshot.nameservers_up) {
    line += cat(", nameservers up ", *snapshot.nameservers_up, " of ", snapshot.nameservers);
  } else {
    line += ", nameservers not monitored";
  }
  std::uint64_t messages = 0;
  std::string by_result;
  // Each index is cast to SpfResult to name it, so the counters' order must follow the
  // enumeration's; the message total is the sum of these counts.
  for (std::size_t i = 0; i < snapshot.messages.by_result.size(); ++i) {
    messages += snapshot.messages.by_result[i];
    by_result += cat(i == 0 ? "" : ", ", spf_result_name(static_cast<SpfResult>(i)), " ",
                     snapshot.messages.by_result[i]);
  }
  std::uint64_t tempfails = 0;
  for (const std::uint64_t n : snapshot.messages.tempfail_by_cause) tempfails += n;
  line += cat(", messages ", messages, " (", by_result, "), tempfail ", tempfails);
  line += cat(", dns queries ", snapshot.messages.dns_queries, " (timeouts ",
              snapshot.messages.dns_timeouts, "), cache hits ", snapshot.messages.cache_hits,
              " of ", snapshot.messages.cache_lookups, " lookups");
  return line;
}

}  // namespace tessvane
