/*
 * Runs the Prometheus endpoint in two steps around the workers' start. open_metrics_endpoint binds
 * it while no worker exists, logging and returning a failure so that start-up stops. serve_metrics
 * runs once the workers do: it gathers pointers to each worker's counters, the health monitor's
 * marks, the two list holders, and copies of the nameservers, start time and version into one
 * collector for the endpoint.
 */
#include <memory>
#include <new>

#include "base/text.h"
#include "config/list_holder.h"
#include "daemon/metrics_collector.h"
#include "daemon/startup_state.h"
#include "log/logger.h"

namespace tessvane {

StartupStatus open_metrics_endpoint(DaemonRun& run) {
  const Settings& config = run.config();
  if (!config.metrics_listen) return {};
  auto endpoint = MetricsEndpoint::open(*config.metrics_listen);
  if (!endpoint) {
    if (log_enabled(Severity::Err)) {
      // The logged line is the failure's own what followed by " failed: error." and the error
      // name.
      log_message(Severity::Err, cat(endpoint.error().what, " failed: error.",
                                     error_name(endpoint.error().error)));
    }
    return std::unexpected(std::move(endpoint.error()));
  }
  run.metrics = std::move(*endpoint);
  return {};
}

// Without memory for the collector the endpoint answers with no samples;
// mail goes on.
void serve_metrics(DaemonRun& run) {
  if (!run.metrics) return;
  try {
    MetricsSources sources;
    // These are raw pointers: they stay valid because DaemonRun stops the endpoint before it frees
    // the workers.
    for (const auto& worker : run.workers) sources.workers.push_back(&worker->counters());
    if (run.monitor) sources.marks = &run.monitor->marks();
    sources.nameservers = run.config().nameservers;
    sources.started_ms = run.started_ms;
    sources.version = TESSVANE_VERSION;
    sources.lists = {{"whitelist", &whitelist_holder()},
                     {"trusted_relays", &trusted_relays_holder()}};
    // The collector is shared, so the endpoint holds it for as long as it serves.
    run.metrics->serve(std::make_shared<MetricsCollector>(std::move(sources)));
  } catch (const std::bad_alloc&) {
    if (log_enabled(Severity::Err)) {
      log_message(Severity::Err, cat("metrics: ", metrics_label(*run.config().metrics_listen),
                                     " serves no samples: error.OutOfMemory"));
    }
  }
}

}  // namespace tessvane
