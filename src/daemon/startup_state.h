#pragma once
// What start-up builds and shutdown releases, shared by the files of the
// start-up sequence (startup.cc, startup_workers.cc, signal_loop.cc,
// shutdown.cc). Main thread only.

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error_code.h"
#include "base/unique_fd.h"
#include "config/settings.h"
#include "daemon/metrics_endpoint.h"
#include "daemon/startup_failure.h"
#include "dns/health_monitor.h"
#include "milter/worker.h"

namespace tessvane {

// Owns the run's resources. Its destructor is the release half of shutdown,
// run on every exit from run_daemon: it tells running workers to stop (by
// closing the shutdown pipe), joins them, then releases the lists and the
// generation record, stops the monitor, frees the workers and removes the
// pid file when this run wrote it. Nothing a worker uses goes before the
// worker has been joined.
class DaemonRun {
 public:
  DaemonRun(const Settings& config, UniqueFd& readiness_end) noexcept
      : readiness(readiness_end), config_(config) {}
  ~DaemonRun();
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  const Settings& config() const noexcept { return config_; }

  UniqueFd& readiness;                     // write end while daemonized; the caller's
  std::unique_ptr<HealthMonitor> monitor;  // none without a usable server list
  bool pid_file_written = false;
  std::int64_t started_ms = 0;  // when the workers started serving
  UniqueFd pid_file_lock;  // open, and so locked, for the run's whole life
  UniqueFd shutdown_read;
  UniqueFd shutdown_write;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<pthread_t> threads;  // one per started worker, in index order
  // The Prometheus endpoint (none without MetricsListen); it reads the
  // workers' counters, so it stops before they go.
  std::unique_ptr<MetricsEndpoint> metrics;

 private:
  const Settings& config_;
};

// Steps 19 to 23 of start-up: the shutdown pipe, the acknowledgement table
// and reload pipes, the workers with their event queues and listening
// sockets, and their threads. Errors: the pipe errors, OutOfMemory, the
// listening-socket and event-queue errors, the thread-creation errors, each
// with what failed (a listener is named by its section and address).
StartupStatus start_workers(DaemonRun& run, std::size_t count);

// The signals blocked in every thread from daemonizing on: those the main
// thread's wait receives, and SIGPIPE (a write to a closed socket returns an
// error instead).
sigset_t daemon_signal_set() noexcept;

// Waits for signals: SIGHUP reloads the address lists, SIGUSR1 logs the run's
// summary, SIGUSR2 and the other signals that would end the process in
// silence are logged and ignored. Returns the number of the signal that ends
// the run (SIGTERM or SIGINT).
int run_signal_loop(const DaemonRun& run);

// The Prometheus endpoint, when MetricsListen is set: bound before the
// workers start (a bind failure stops start-up, naming the address), and
// given the collector of the workers' counters once they run.
StartupStatus open_metrics_endpoint(DaemonRun& run);
void serve_metrics(DaemonRun& run);

// The orderly part of shutdown before the release: the log line and the
// drain command (closing the shutdown pipe's write end).
void begin_shutdown(DaemonRun& run, int signal) noexcept;

}  // namespace tessvane
