#include <cerrno>
#include <csignal>
#include <ctime>
#include <string_view>

#include "base/text.h"
#include "config/list_reload.h"
#include "daemon/run_summary.h"
#include "daemon/startup_state.h"
#include "log/logger.h"
#include "sys/platform.h"

namespace tessvane {
namespace {

// While a reload holds a list back (a busy worker keeps the replaced ones in
// use), the wait wakes this often to publish it once the worker moved on.
constexpr std::time_t kHeldListRetrySeconds = 1;

// Signals whose default action ends the process in silence. Administrators
// and tools send some of them out of habit (USR1 and USR2 mean "reopen" or
// "reload" elsewhere); a mail filter that dies on one leaves the MTA
// answering "try later" for every message. They are received here like the
// others, logged and otherwise ignored, together with the platform's own
// such signals and the real-time ones. SIGPIPE is not among them: a write to
// a closed socket must return an error to the thread that wrote.
constexpr int kLoggedSignals[] = {SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO};

std::string_view signal_name(int signal) noexcept {
  switch (signal) {
    case SIGQUIT: return "SIGQUIT";
    case SIGALRM: return "SIGALRM";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGIO: return "SIGIO";
    default: return "signal";  // the number follows
  }
}

// The next signal of the set, or 0 when the wait ended without one.
int next_signal(const sigset_t& set, bool with_timeout) {
  if (!with_timeout) {
    int received = 0;
    return ::sigwait(&set, &received) == 0 ? received : 0;
  }
  const timespec timeout{kHeldListRetrySeconds, 0};
  const int received = ::sigtimedwait(&set, nullptr, &timeout);
  return received > 0 ? received : 0;
}

void log_summary(const DaemonRun& run) {
  if (!log_enabled(Severity::Info)) return;
  RunSnapshot snapshot = take_run_snapshot(run.started_ms, run.threads.size(), run.monitor.get());
  for (const auto& worker : run.workers) add_worker_counters(snapshot, worker->counters());
  log_message(Severity::Info, format_run_summary(snapshot));
}

void log_ignored(int signal) {
  if (signal == SIGUSR2) {
    if (log_enabled(Severity::Info)) {
      log_message(Severity::Info, "SIGUSR2 received and ignored (SIGHUP reloads the lists)");
    }
    return;
  }
  if (log_enabled(Severity::Warning)) {
    log_message(Severity::Warning,
                cat(signal_name(signal), " (", signal, ") received and ignored"));
  }
}

}  // namespace

sigset_t daemon_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGHUP, SIGTERM, SIGINT, SIGPIPE, SIGUSR1, SIGUSR2}) sigaddset(&set, signal);
  for (int signal : kLoggedSignals) sigaddset(&set, signal);
  for (int signal : sys::platform_terminating_signals()) sigaddset(&set, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

// The signals are blocked in every thread, so this wait is the only place
// they are received; one arriving during a reload stays pending.
int run_signal_loop(const DaemonRun& run) {
  sigset_t set = daemon_signal_set();
  sigdelset(&set, SIGPIPE);
  for (;;) {
    const int received = next_signal(set, lists_held_back());
    if (received == 0) {
      publish_held_lists(run.config());
      continue;
    }
    if (received == SIGTERM || received == SIGINT) return received;
    if (received == SIGUSR1) {
      log_summary(run);
      continue;
    }
    if (received != SIGHUP) {
      log_ignored(received);
      continue;
    }
    if (log_enabled(Severity::Info)) {
      log_message(Severity::Info, "SIGHUP received, reloading configuration...");
    }
    reload_configured_lists(run.config());
  }
}

}  // namespace tessvane
