#include "daemon/run_summary.h"

#include <algorithm>

#include "base/clock.h"
#include "base/text.h"
#include "config/generation.h"
#include "dns/health_monitor.h"

namespace tessvane {

RunSnapshot take_run_snapshot(std::int64_t started_ms, std::size_t workers,
                              const HealthMonitor* monitor) noexcept {
  RunSnapshot snapshot;
  snapshot.uptime_s = std::max<std::int64_t>(0, (wall_clock_ms() - started_ms) / 1000);
  const GenerationRecord& record = generation_record();
  snapshot.generation = record.generation();
  snapshot.workers = workers;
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

std::string format_run_summary(const RunSnapshot& snapshot) {
  std::string line = cat("summary: up ", snapshot.uptime_s, "s, config generation ",
                         snapshot.generation, ", workers ", snapshot.workers, " (",
                         snapshot.workers_current, " on the current generation)");
  if (snapshot.nameservers_up) {
    line += cat(", nameservers up ", *snapshot.nameservers_up, " of ", snapshot.nameservers);
  } else {
    line += ", nameservers not monitored";
  }
  return line;
}

}  // namespace tessvane
