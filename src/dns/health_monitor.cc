/*
 * Runs the nameserver probes on a thread of their own. Each cycle probes every server in order,
 * turns each reply, or its absence, into the server's failure count and up/down mark, and notes
 * the recursion flag of each reply. make_health_monitor checks and parses the texts, and
 * start_health_monitor adds the thread. stop_health_monitor sets the stop flag, joins the thread
 * and only then frees the record, so the thread never outlives the object it was handed.
 */
#include "dns/health_monitor.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>

#include "base/text.h"
#include "log/logger.h"
#include "sys/thread.h"

namespace tessvane {
namespace {

// The error appears by its name after "error.", between the caller's prefix and suffix, and the
// text is built only when warnings are logged.
void warn(std::string_view prefix, ErrorCode error, std::string_view suffix) {
  if (log_enabled(Severity::Warning)) {
    log_message(Severity::Warning, cat(prefix, "error.", error_name(error), suffix));
  }
}

// With these blocked here, a hangup, interrupt, termination or broken-pipe signal sent to the
// process is delivered to a thread that does not block it, never to this one.
void block_daemon_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&set, signal);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// One second, resumed for what remained when a signal interrupts it.
void sleep_one_second() noexcept {
  // nanosleep writes the unslept time back into left, so each retry after EINTR sleeps only the
  // rest; any other error ends the wait early.
  timespec left{1, 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

HealthMonitor::HealthMonitor(std::vector<SocketAddress> servers, std::vector<std::string> names,
                             const HealthMonitorOptions& options)
    : servers_(std::move(servers)),
      names_(std::move(names)),
      options_(options),
      marks_(servers_.size()) {}

std::uint8_t HealthMonitor::failures(std::size_t index) const noexcept {
  return index < kMaxMonitoredServers ? failures_[index].load(std::memory_order_relaxed) : 0;
}

// Consecutive failures decide the mark: from 0 the count becomes 1 and the server stays up; from 1
// it becomes 2 and the server is marked down. The count stops at kProbeFailuresMax instead of
// wrapping to 0. A success resets it and marks the server up, which advances the recoveries
// counter only if the server was down.
void HealthMonitor::record(std::size_t index, bool success) noexcept {
  const std::uint8_t before = failures_[index].load(std::memory_order_relaxed);
  if (success) {
    failures_[index].store(0, std::memory_order_relaxed);
    marks_.set_up(index, true);
    return;
  }
  if (before == kProbeFailuresMax) return;
  failures_[index].store(static_cast<std::uint8_t>(before + 1), std::memory_order_relaxed);
  if (before >= 1) marks_.set_up(index, false);
}

// Said once when a server is first heard without recursion and at each
// change, not at every probe: the state, not the event, is what matters.
void HealthMonitor::note_recursion(std::size_t index, bool available) noexcept {
  const Recursion now = available ? Recursion::Available : Recursion::Unavailable;
  const Recursion before = marks_.set_recursion(index, now);
  // Unknown to Available is silent, any move to Unavailable warns (including the first answer),
  // and Unavailable to Available logs at info. An index beyond names_ still updates the mark but
  // logs nothing.
  if (before == now || index >= names_.size()) return;
  if (!available && log_enabled(Severity::Warning)) {
    log_message(Severity::Warning, cat("dns: nameserver ", names_[index],
                                       " answers without recursion: lookups outside its own "
                                       "zones fail"));
  } else if (available && before == Recursion::Unavailable && log_enabled(Severity::Info)) {
    log_message(Severity::Info,
                cat("dns: nameserver ", names_[index], " answers with recursion again"));
  }
}

void HealthMonitor::run_probe_cycle() noexcept {
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const auto reply = probe_nameserver(servers_[i], options_.probe_timeout_ms);
    if (reply) note_recursion(i, reply->recursion_available);
    record(i, reply.has_value());
  }
}

void HealthMonitor::pause() const noexcept {
  // Stop is checked before each one-second sleep, so a stop request waits at most about a second
  // for a pausing thread; interval_s 5 gives up to five sleeps.
  for (std::uint32_t s = 0; s < options_.interval_s && !stop_requested(); ++s) {
    sleep_one_second();
  }
}

void HealthMonitor::run() noexcept {
  for (;;) {
    run_probe_cycle();
    if (stop_requested()) return;
    pause();
    if (stop_requested()) return;
  }
}

Result<std::unique_ptr<HealthMonitor>> make_health_monitor(std::span<const std::string> nameservers,
                                                           const HealthMonitorOptions& options) {
  if (nameservers.empty() || nameservers.size() > kMaxMonitoredServers) {
    return fail(ErrorCode::InvalidServerCount);
  }
  try {
    std::vector<SocketAddress> servers;
    servers.reserve(nameservers.size());
    for (const std::string& text : nameservers) {
      auto address = parse_ip_port(text, options.port);
      if (!address) return fail(ErrorCode::InvalidNameserver);
      servers.push_back(*address);
    }
    std::vector<std::string> names(nameservers.begin(), nameservers.end());
    return std::make_unique<HealthMonitor>(std::move(servers), std::move(names), options);
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
}

std::unique_ptr<HealthMonitor> start_health_monitor(std::span<const std::string> nameservers,
                                                    const HealthMonitorOptions& options) {
  auto monitor = make_health_monitor(nameservers, options);
  if (!monitor) {
    warn("DNS health monitor init failed: ", monitor.error(), ", falling back to reactive");
    return nullptr;
  }
  HealthMonitor& record = **monitor;
  auto thread = start_service_thread(run_health_monitor, &record);
  // With no thread, nothing probes, so the marks keep the all-up state HealthMarks starts with.
  if (!thread) {
    warn("DNS health monitor thread failed: ", thread.error(), "");
    return std::move(*monitor);
  }
  record.thread_ = *thread;
  record.started_ = true;
  return std::move(*monitor);
}

void stop_health_monitor(std::unique_ptr<HealthMonitor> monitor) noexcept {
  if (!monitor) return;
  monitor->stop_.store(1, std::memory_order_relaxed);
  if (monitor->started_) ::pthread_join(monitor->thread_, nullptr);
}

void* run_health_monitor(void* argument) noexcept {
  block_daemon_signals();
  open_log_connection();  // the recursion warnings come from this thread
  static_cast<HealthMonitor*>(argument)->run();
  close_log_connection();
  return nullptr;
}

}  // namespace tessvane
