/*
 * Takes the daemon from its configuration file to the signal loop and back. run_daemon loads the
 * settings, installs the logger, loads the lists and builds the DaemonRun that every later stage
 * fills in. start_and_serve then runs the stages in a fixed order (becoming a daemon, settling the
 * process, publishing, the metrics endpoint, the workers); each returns a StartupStatus, and the
 * first failure stops start-up. When run_daemon returns, the DaemonRun's destructor releases
 * whatever was set up. daemon_main turns any failed status, out-of-memory included, into
 * exit_after_startup_failure.
 */
#include "daemon/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "config/config_load.h"
#include "config/list_reload.h"
#include "daemon/daemonize.h"
#include "daemon/open_files.h"
#include "daemon/pid_file.h"
#include "daemon/privileges.h"
#include "daemon/runtime_dirs.h"
#include "daemon/startup_state.h"
#include "daemon/zmq_endpoint.h"
#include "log/logger.h"
#include "policy/publisher.h"
#include "policy/resolver_setup.h"
#include "sys/platform.h"

namespace tessvane {
namespace {

// Used only when the configuration asks for zero workers and sys::cpu_count also reports zero.
constexpr unsigned kFallbackWorkerCount = 4;
// Logged once by a daemon started as root without `User`.
constexpr std::string_view kRunningAsRoot = "no User configured: every worker serves mail as root";

void log_error(Severity severity, std::string_view prefix, ErrorCode error,
               std::string_view suffix = {}) {
  if (log_enabled(severity)) {
    log_message(severity, cat(prefix, "error.", error_name(error), suffix));
  }
}

void ignore_signal(int) {}

// With a handler rather than SIG_IGN, a write to a closed socket returns EPIPE to the thread that
// wrote. A program started by exec gets the default action back.
void install_sigpipe_handler() noexcept {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGPIPE, &action, nullptr);
}

// Blocks the signals in the calling thread only. Threads created later inherit the mask, so this
// runs before the health monitor and the workers start, leaving the signal loop's wait as the only
// receiver.
void block_daemon_signals() noexcept {
  const sigset_t set = daemon_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void install_logger(const Settings& config) noexcept {
  Logger& log = logger();
  log.to_syslog = config.to_syslog;
  log.facility = config.facility;
  log.level = config.level;
  log.set_ident("tessvane");
  open_log_connection();
}

std::size_t worker_count(const Settings& config) noexcept {
  // Zero means one worker per CPU: 8 CPUs give 8 workers, and an unknown count gives 4.
  if (config.worker_threads != 0) return config.worker_threads;
  const unsigned cpus = sys::cpu_count();
  return cpus != 0 ? cpus : kFallbackWorkerCount;
}

// Steps 11 and 12: the pid file's directory, then every UNIX-domain
// listener's, owned by User when it resolves.
void prepare_runtime_dirs(const Settings& config) {
  // When User cannot be resolved, only a warning is logged; the directories are then made without
  // an owner change.
  std::optional<Owner> owner;
  if (config.user) {
    auto resolved = resolve_user(*config.user);
    if (resolved) {
      owner = *resolved;
    } else if (log_enabled(Severity::Warning)) {
      log_message(Severity::Warning,
                  cat("resolving '", *config.user, "' for runtime directories failed: error.",
                      error_name(resolved.error())));
    }
  }
  prepare_runtime_dir(config.pid_file, owner);
  for (const ListenerSpec& listener : config.listeners) {
    if (listener.is_unix) prepare_runtime_dir(listener.address, owner);
  }
}

// Steps 6 to 10: up to the running health monitor.
StartupStatus become_daemon(DaemonRun& run) {
  const Settings& config = run.config();
  // Set before anything is created, so the pid file, directories and sockets made later all get
  // this mask.
  if (config.umask) ::umask(static_cast<mode_t>(*config.umask));
  // Checked before daemonize, so a second instance stops while its start-up failure can still be
  // reported.
  if (auto checked = check_pid_file(config.pid_file); !checked) {
    return stop_on(checked.error(), cat("pid file ", config.pid_file, " is held by a running daemon"));
  }
  if (!config.foreground) {
    auto readiness = daemonize();
    if (!readiness) {
      log_error(Severity::Err, "daemonize failed: ", readiness.error());
      return stop_on(readiness.error(), "detaching from the terminal");
    }
    open_log_connection();
    run.readiness = std::move(*readiness);
  }
  block_daemon_signals();
  HealthMonitorOptions options;
  options.port = config.dns_port;
  run.monitor = start_health_monitor(config.nameservers, options);
  // Null when no monitor started, so no stale marks stay installed.
  set_health_marks(run.monitor ? &run.monitor->marks() : nullptr);
  return {};
}

// Steps 11 to 16: runtime files, limits, identity.
StartupStatus settle_process(DaemonRun& run, std::size_t workers) {
  const Settings& config = run.config();
  prepare_runtime_dirs(config);
  // Written in the directory just prepared and before the privilege drop. Any failure other than
  // AlreadyRunning is only logged and start-up continues; pid_file_written then stays false, and
  // the destructor removes nothing.
  if (auto written = write_pid_file(config.pid_file); written) {
    run.pid_file_written = true;
    run.pid_file_lock = std::move(*written);
  } else if (written.error() == ErrorCode::AlreadyRunning) {
    // Another start took the lock since the check.
    return stop_on(written.error(), cat("pid file ", config.pid_file, " is held by a running daemon"));
  } else {
    log_error(Severity::Err, "pid file write failed: ", written.error());
  }
  // Raised before the privilege drop, while the process may still raise its hard limit.
  raise_fd_limit(fd_limit_request(workers, config.max_connections, config.listeners.size()));
  if (config.user) {
    if (auto dropped = drop_privileges(*config.user); !dropped) {
      if (log_enabled(Severity::Err)) {
        log_message(Severity::Err, cat("privilege drop to '", *config.user, "' failed: error.",
                                       error_name(dropped.error())));
      }
      return stop_on(dropped.error(), cat("privilege drop to User = ", sanitized(*config.user)));
    }
  } else if (::geteuid() == 0 && log_enabled(Severity::Warning)) {
    log_message(Severity::Warning, kRunningAsRoot);
  }
  return {};
}

// An endpoint libzmq refuses would lose every event in silence.
StartupStatus set_up_publishing(const Settings& config) {
  if (config.zmq_endpoint) {
    if (auto usable = check_zmq_endpoint(*config.zmq_endpoint); !usable) {
      return stop_on(usable.error(), cat("ZmqEndpoint = ", sanitized(*config.zmq_endpoint),
                                         " is refused by libzmq (", kZmqEndpointForms, ")"));
    }
  }
  try {
    configure_publishing(config.zmq_endpoint, config.zmq_topic, config.zmq_event_detail);
  } catch (const std::bad_alloc&) {
    return stop_on(ErrorCode::OutOfMemory, "setting up publishing");
  }
  return {};
}

void log_starting(const Settings& config) {
  if (log_enabled(Severity::Info)) {
    log_message(Severity::Info, cat("Tessvane starting, AuthservID=", config.authserv_id,
                                    ", listeners=", config.listeners.size()));
  }
}

StartupStatus start_and_serve(DaemonRun& run) {
  if (auto ready = become_daemon(run); !ready) return ready;
  const std::size_t workers = worker_count(run.config());
  if (auto settled = settle_process(run, workers); !settled) return settled;
  if (auto publishing = set_up_publishing(run.config()); !publishing) return publishing;
  // Bound after the privilege drop and before the workers, so an address it cannot bind stops
  // start-up.
  if (auto metrics = open_metrics_endpoint(run); !metrics) return metrics;
  if (auto started = start_workers(run, workers); !started) return started;
  // Only now is the start certain; a failure above says why instead.
  log_starting(run.config());
  // Taken only once the start is certain, so the uptime counts from a completed start-up.
  run.started_ms = wall_clock_ms();
  // Installs the collector now that the workers exist; scrapes before this point found no samples.
  serve_metrics(run);
  // Sent only after the workers and metrics are serving, so whatever waits on readiness sees a
  // finished start.
  notify_ready(std::move(run.readiness));
  // The loop returns only on SIGTERM or SIGINT. begin_shutdown closes the shutdown pipe's write
  // end, and the workers are joined when the DaemonRun is destroyed.
  begin_shutdown(run, run_signal_loop(run));
  return {};
}

}  // namespace

StartupStatus run_daemon(std::string_view config_path, UniqueFd& readiness) {
  auto loaded = load_settings(config_path);
  if (!loaded) return stop_on(loaded.error(), cat("loading configuration file ", config_path));
  install_logger(*loaded);
  settings() = std::move(*loaded);
  const Settings& config = settings();
  // The lists are read here as root, from paths the account named by User
  // may control: read only what that account could read itself.
  std::optional<FileReader> reader;
  // Set only when running as root with a User that resolves; otherwise load_configured_lists
  // receives null.
  if (config.user && ::geteuid() == 0) {
    if (auto resolved = resolve_user(*config.user); resolved) {
      reader = FileReader{resolved->uid, resolved->gid};
    }
  }
  load_configured_lists(config, reader ? &*reader : nullptr);
  DaemonRun run(config, readiness);
  return start_and_serve(run);
}

int daemon_main(std::string_view config_path) {
  install_sigpipe_handler();
  UniqueFd readiness;
  StartupStatus status;
  try {
    status = run_daemon(config_path, readiness);
  } catch (const std::bad_alloc&) {
    status = stop_on(ErrorCode::OutOfMemory, {});
  }
  // A failed status from any stage, out-of-memory included, goes to exit_after_startup_failure
  // together with the readiness descriptor.
  if (!status) exit_after_startup_failure(status.error(), std::move(readiness));
  // The main thread's own backlog (its shutdown lines) goes too, if it can.
  close_log_connection();
  return 0;
}

}  // namespace tessvane
