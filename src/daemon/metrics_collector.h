#pragma once
// What a scrape of the metrics endpoint reads: every worker's counters,
// summed at the moment of the scrape, and the facts of the run (the
// nameservers' marks, the configuration generation, the start time, the
// version). Collect runs on the endpoint's own thread; it reads the workers'
// relaxed counters without a lock and never waits for a worker, so a scrape
// costs the message path nothing.
//
// The names follow Prometheus's conventions: the tessvane_ prefix, the unit
// in the name, _total for counters; every family has its HELP text.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "config/list_holder.h"
#include "dns/health_marks.h"
#include "milter/message_counters.h"

namespace tessvane {

// Everything the collector reads. The pointed-to counters and marks must
// outlive the collector's registration with the endpoint.
struct MetricsSources {
  std::vector<const MessageCounters*> workers;
  const HealthMarks* marks = nullptr;    // none without a health monitor
  std::vector<std::string> nameservers;  // in the monitor's order, for labels
  std::int64_t started_ms = 0;           // wall clock, when the workers started
  std::string version;
  // The address lists by their label ("whitelist", "trusted_relays").
  std::vector<std::pair<std::string, const ListHolder*>> lists;
};

class MetricsCollector final : public prometheus::Collectable {
 public:
  explicit MetricsCollector(MetricsSources sources) : sources_(std::move(sources)) {}

  // The families in a fixed order, each with its samples; may throw
  // std::bad_alloc (the endpoint's thread answers that scrape with an error).
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  MetricsSources sources_;
};

}  // namespace tessvane
