/*
 * Builds the Prometheus metric families for one scrape of the metrics endpoint. Collect sums every
 * worker's MessageCounters into three local accumulators (the shared CounterTotals, DnsTotals and
 * MilterTotals), and then helper functions append their families to one output vector in a fixed
 * order: messages, evaluations, DNS, milter connections, events and logs, address lists,
 * nameservers and run facts. Label values come from switch functions over the enums and are
 * matched to counter slots by index, so a family's samples follow the enum's order. The gauges for
 * open connections and evaluations in flight are differences of two summed counters, clamped at
 * zero.
 */
#include "daemon/metrics_collector.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "config/generation.h"
#include "policy/verdict.h"
#include "spf/spf_result.h"

namespace tessvane {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Durations are counted in whole microseconds and the start time in milliseconds, but Prometheus
// expects seconds, so these divisors convert them.
constexpr double kUsPerSecond = 1e6;
constexpr double kMsPerSecond = 1e3;

// A switch without default: a new verdict case fails the build until it has
// its label here.
// The same names as the detailed events' "case".
std::string_view case_label(VerdictCase kind) noexcept {
  return verdict_case_name(kind);
}
// Assumes the verdict cases run from 0 without gaps and end at Authenticated: if Authenticated
// were 6, there would be 7 cases, indexed 0 to 6.
constexpr std::size_t kVerdictCases = static_cast<std::size_t>(VerdictCase::Authenticated) + 1;
// Stops the build when there are more verdict cases than kVerdictCaseSlots, so the loop over
// kVerdictCases in message_families stays within that slot count.
static_assert(kVerdictCases <= kVerdictCaseSlots);

std::string_view tempfail_label(TempfailCause cause) noexcept {
  // No default case, so a compiler's enum-switch warning can point at a new cause; a value outside
  // the listed enumerators falls through to an empty label.
  switch (cause) {
    case TempfailCause::HeaderLimit: return "header_limit";
    case TempfailCause::HeaderNotQueued: return "header_not_queued";
    case TempfailCause::PolicyFailed: return "policy_failed";
  }
  return {};
}

std::string_view limit_label(EvaluationLimit limit) noexcept {
  switch (limit) {
    case EvaluationLimit::Terms: return "terms";
    // The MechanismRecords limit is exported under the label "mx_ptr_records", not under its
    // enumerator's name.
    case EvaluationLimit::MechanismRecords: return "mx_ptr_records";
    case EvaluationLimit::VoidLookups: return "void_lookups";
    case EvaluationLimit::TimeBudget: return "time_budget";
  }
  return {};
}

MetricFamily family(std::string_view name, std::string_view help, MetricType type) {
  // A family starts with no samples; the callers push their ClientMetric entries into its metric
  // vector.
  return MetricFamily{std::string(name), std::string(help), type, {}};
}

ClientMetric labelled(std::string_view label, std::string_view value) {
  ClientMetric metric;
  // One label pair on an otherwise empty sample; two_labels appends a second pair to this.
  metric.label.push_back({std::string(label), std::string(value)});
  return metric;
}

void add_counter(MetricFamily& out, ClientMetric metric, std::uint64_t value) {
  // The client model keeps counter values as doubles, so a uint64 count above 2^53 loses its low
  // digits in this conversion.
  metric.counter.value = static_cast<double>(value);
  out.metric.push_back(std::move(metric));
}

void add_gauge(MetricFamily& out, ClientMetric metric, double value) {
  metric.gauge.value = value;
  out.metric.push_back(std::move(metric));
}

// Prometheus's buckets are cumulative, ours are not.
ClientMetric histogram_sample(ClientMetric metric, const DurationTotals& totals) {
  // Example: with three bounds, per-bucket counts 2, 5 and 1, and a last element of 3, the buckets
  // come out as 2, 7, 8 and +Inf 11, and sample_count is 11.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kDurationBucketsUs.size(); ++i) {
    cumulative += totals.buckets[i];
    metric.histogram.bucket.push_back(
        {cumulative, static_cast<double>(kDurationBucketsUs[i]) / kUsPerSecond});
  }
  // The +Inf bucket adds the last element of totals.buckets, and its running total is also the
  // sample count.
  cumulative += totals.buckets.back();
  metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  metric.histogram.sample_count = cumulative;
  // The sum is converted the same way, so 2500000 µs reports as 2.5 s.
  metric.histogram.sample_sum = static_cast<double>(totals.sum_us) / kUsPerSecond;
  return metric;
}

void message_families(const CounterTotals& totals, std::vector<MetricFamily>& out) {
  auto by_case = family("tessvane_messages_by_case_total",
                        "Messages answered, by the case of their verdict.", MetricType::Counter);
  // Index i selects both the label and the by_case slot, so the two stay aligned only while
  // VerdictCase values run from 0 to kVerdictCases - 1.
  for (std::size_t i = 0; i < kVerdictCases; ++i) {
    add_counter(by_case, labelled("case", case_label(static_cast<VerdictCase>(i))),
                totals.by_case[i]);
  }
  out.push_back(std::move(by_case));
  auto by_result = family("tessvane_messages_by_result_total",
                          "Messages answered, by their SPF result word.", MetricType::Counter);
  // Every result slot gets a sample, counted or not, so each series exists with the value 0 from
  // the first scrape.
  for (std::size_t i = 0; i < kResultSlots; ++i) {
    add_counter(by_result, labelled("result", spf_result_name(static_cast<SpfResult>(i))),
                totals.by_result[i]);
  }
  out.push_back(std::move(by_result));
  auto tempfails =
      family("tessvane_tempfails_total", "Messages answered with a temporary failure, by cause.",
             MetricType::Counter);
  for (std::size_t i = 0; i < kTempfailCauseCount; ++i) {
    add_counter(tempfails, labelled("cause", tempfail_label(static_cast<TempfailCause>(i))),
                totals.tempfail_by_cause[i]);
  }
  out.push_back(std::move(tempfails));
}

void evaluation_families(const CounterTotals& totals, std::vector<MetricFamily>& out) {
  auto time = family("tessvane_evaluation_duration_seconds",
                     "Time from end of message to its answer (or its cancellation).",
                     MetricType::Histogram);
  // One unlabelled histogram for the whole daemon, built from the evaluation times merged over all
  // workers.
  time.metric.push_back(histogram_sample({}, totals.evaluation_time));
  out.push_back(std::move(time));
  auto in_flight = family("tessvane_evaluations_in_flight",
                          "Messages whose verdict is being reached.", MetricType::Gauge);
  const std::uint64_t started = totals.evaluations_started;
  const std::uint64_t ended = totals.evaluations_ended;
  // started and ended are summed from relaxed counters at slightly different moments; when ended
  // reads larger, the gauge shows 0 and the unsigned subtraction does not wrap. Started 12 and
  // ended 10 give 2; started 10 and ended 12 give 0.
  add_gauge(in_flight, {}, started > ended ? static_cast<double>(started - ended) : 0.0);
  out.push_back(std::move(in_flight));
  auto limits = family("tessvane_evaluation_limits_hit_total",
                       "Evaluations ended by a processing limit (RFC 7208 4.6.4) or the time "
                       "budget.",
                       MetricType::Counter);
  for (std::size_t i = 0; i < kEvaluationLimitCount; ++i) {
    add_counter(limits, labelled("limit", limit_label(static_cast<EvaluationLimit>(i))),
                totals.limits_hit[i]);
  }
  out.push_back(std::move(limits));
}

std::string_view outcome_label(QueryOutcome outcome) noexcept {
  switch (outcome) {
    case QueryOutcome::Answer: return "answer";
    case QueryOutcome::NoData: return "no_data";
    case QueryOutcome::NameError: return "name_error";
    case QueryOutcome::ServerFailure: return "server_failure";
    case QueryOutcome::Timeout: return "timeout";
    case QueryOutcome::Unreachable: return "unreachable";
    case QueryOutcome::Malformed: return "malformed";
    case QueryOutcome::ReplyIgnored: return "reply_ignored";
  }
  return {};
}

std::string_view tcp_label(TcpRetryOutcome outcome) noexcept {
  switch (outcome) {
    case TcpRetryOutcome::Answered: return "answered";
    case TcpRetryOutcome::Failed: return "failed";
  }
  return {};
}

std::string_view tcp_attempt_label(TcpAttemptOutcome outcome) noexcept {
  switch (outcome) {
    case TcpAttemptOutcome::Answered: return "answered";
    case TcpAttemptOutcome::Timeout: return "timeout";
    case TcpAttemptOutcome::Failed: return "failed";
    case TcpAttemptOutcome::Malformed: return "malformed";
    case TcpAttemptOutcome::Mismatch: return "mismatch";
  }
  return {};
}

std::string_view eviction_label(EvictionReason reason) noexcept {
  switch (reason) {
    case EvictionReason::Expired: return "expired";
    case EvictionReason::Full: return "full";
  }
  return {};
}

// The DNS counters summed over the workers.
struct DnsTotals {
  std::array<std::array<std::uint64_t, kQueryOutcomeCount>, kMaxMonitoredServers> by_outcome{};
  std::array<DurationTotals, kMaxMonitoredServers> query_time{};
  std::array<std::array<std::uint64_t, kTcpAttemptOutcomeCount>, kMaxMonitoredServers>
      tcp_attempts{};
  std::array<std::uint64_t, kTcpRetryOutcomeCount> tcp_retries{};
  std::uint64_t hits = 0, misses = 0, entries = 0, bytes = 0;
  std::array<std::uint64_t, kEvictionReasonCount> evictions{};

  // Adds one worker's DNS counters, read once each; all kMaxMonitoredServers server slots are
  // summed, and dns_families decides how many of them become samples.
  void add(const DnsCounters& dns) noexcept {
    for (std::size_t s = 0; s < kMaxMonitoredServers; ++s) {
      for (std::size_t o = 0; o < kQueryOutcomeCount; ++o) {
        by_outcome[s][o] += dns.servers[s].by_outcome[o].read();
      }
      // The worker's query-time histogram is merged with DurationTotals' own += operator.
      query_time[s] += dns.servers[s].query_time;
      for (std::size_t o = 0; o < kTcpAttemptOutcomeCount; ++o) {
        tcp_attempts[s][o] += dns.servers[s].tcp_attempts[o].read();
      }
    }
    for (std::size_t i = 0; i < kTcpRetryOutcomeCount; ++i) {
      tcp_retries[i] += dns.tcp_retries[i].read();
    }
    hits += dns.cache.hits.read();
    misses += dns.cache.misses.read();
    // Each worker's cache reports its own entries and bytes, so these sums are the totals held
    // across all workers' caches.
    entries += dns.cache.entries.read();
    bytes += dns.cache.bytes.read();
    for (std::size_t i = 0; i < kEvictionReasonCount; ++i) {
      evictions[i] += dns.cache.evictions[i].read();
    }
  }
};

ClientMetric two_labels(std::string_view first, std::string_view first_value,
                        std::string_view second, std::string_view second_value) {
  ClientMetric metric = labelled(first, first_value);
  metric.label.push_back({std::string(second), std::string(second_value)});
  return metric;
}

void dns_families(const MetricsSources& sources, const DnsTotals& totals,
                  std::vector<MetricFamily>& out) {
  // Only the nameservers that have both a name and a monitored slot get samples: if
  // kMaxMonitoredServers were 3 and five nameservers were configured, the last two would appear in
  // no per-nameserver family.
  const std::size_t servers = std::min(sources.nameservers.size(), kMaxMonitoredServers);
  auto queries = family("tessvane_dns_queries_total",
                        "DNS queries sent over UDP, by nameserver and how each ended; "
                        "reply_ignored counts datagrams that answered nothing asked.",
                        MetricType::Counter);
  auto time = family("tessvane_dns_query_duration_seconds",
                     "Time from a UDP query to its reply, by nameserver.", MetricType::Histogram);
  for (std::size_t s = 0; s < servers; ++s) {
    const std::string& name = sources.nameservers[s];
    for (std::size_t o = 0; o < kQueryOutcomeCount; ++o) {
      add_counter(
          queries,
          two_labels("nameserver", name, "outcome", outcome_label(static_cast<QueryOutcome>(o))),
          totals.by_outcome[s][o]);
    }
    time.metric.push_back(histogram_sample(labelled("nameserver", name), totals.query_time[s]));
  }
  auto attempts = family("tessvane_dns_tcp_attempts_total",
                         "TCP attempts of the retries of truncated answers, by nameserver and "
                         "how each ended.",
                         MetricType::Counter);
  for (std::size_t s = 0; s < servers; ++s) {
    for (std::size_t o = 0; o < kTcpAttemptOutcomeCount; ++o) {
      add_counter(attempts,
                  two_labels("nameserver", sources.nameservers[s], "outcome",
                             tcp_attempt_label(static_cast<TcpAttemptOutcome>(o))),
                  totals.tcp_attempts[s][o]);
    }
  }
  // The three per-nameserver families are appended only after both loops have filled them, so
  // their order in the output is queries, time, attempts.
  out.push_back(std::move(queries));
  out.push_back(std::move(time));
  out.push_back(std::move(attempts));
  auto tcp = family("tessvane_dns_tcp_retries_total",
                    "Truncated UDP answers asked again over TCP, by how the retry ended.",
                    MetricType::Counter);
  for (std::size_t i = 0; i < kTcpRetryOutcomeCount; ++i) {
    add_counter(tcp, labelled("result", tcp_label(static_cast<TcpRetryOutcome>(i))),
                totals.tcp_retries[i]);
  }
  out.push_back(std::move(tcp));
  auto hits = family("tessvane_dns_cache_hits_total", "Lookups answered from the cache.",
                     MetricType::Counter);
  // {} is an empty ClientMetric, so the hit count is an unlabelled sample.
  add_counter(hits, {}, totals.hits);
  out.push_back(std::move(hits));
  auto misses = family("tessvane_dns_cache_misses_total", "Lookups the cache could not answer.",
                       MetricType::Counter);
  add_counter(misses, {}, totals.misses);
  out.push_back(std::move(misses));
  auto entries = family("tessvane_dns_cache_entries", "Entries held by the workers' caches.",
                        MetricType::Gauge);
  add_gauge(entries, {}, static_cast<double>(totals.entries));
  out.push_back(std::move(entries));
  auto bytes = family("tessvane_dns_cache_bytes",
                      "Memory held by the workers' cache entries, in bytes.", MetricType::Gauge);
  add_gauge(bytes, {}, static_cast<double>(totals.bytes));
  out.push_back(std::move(bytes));
  auto evictions = family("tessvane_dns_cache_evictions_total",
                          "Cache entries let go to make room, by reason.", MetricType::Counter);
  for (std::size_t i = 0; i < kEvictionReasonCount; ++i) {
    add_counter(evictions, labelled("reason", eviction_label(static_cast<EvictionReason>(i))),
                totals.evictions[i]);
  }
  out.push_back(std::move(evictions));
}

// The milter counters summed over the workers. Closed is read before
// accepted, so that open never comes out negative.
struct MilterTotals {
  std::uint64_t accepted = 0, closed = 0, protocol_failures = 0;
  std::array<std::uint64_t, kRefusalReasonCount> refused{};
  std::uint64_t forged_removed = 0, forged_kept = 0, received_spf_removed = 0;

  void add(const MessageCounters& counters) noexcept {
    // Reading closed before accepted means a connection that is accepted and then closed between
    // the two reads is counted in accepted only; in the opposite order it could be counted as
    // closed without being accepted.
    closed += counters.connections.closed.read();
    accepted += counters.connections.accepted.read();
    protocol_failures += counters.connections.protocol_failures.read();
    for (std::size_t i = 0; i < kRefusalReasonCount; ++i) {
      refused[i] += counters.connections.refused[i].read();
    }
    forged_removed += counters.forged_removed.read();
    forged_kept += counters.forged_kept.read();
    received_spf_removed += counters.received_spf_removed.read();
  }
};

void milter_families(const MilterTotals& totals, std::vector<MetricFamily>& out) {
  auto open =
      family("tessvane_milter_connections_open", "Milter connections open now.", MetricType::Gauge);
  // Example: 40 accepted and 37 closed give 3 open; should closed still read larger, the gauge
  // shows 0.
  add_gauge(
      open, {},
      totals.accepted > totals.closed ? static_cast<double>(totals.accepted - totals.closed) : 0.0);
  out.push_back(std::move(open));
  auto accepted = family("tessvane_milter_connections_accepted_total",
                         "Milter connections accepted and served.", MetricType::Counter);
  add_counter(accepted, {}, totals.accepted);
  out.push_back(std::move(accepted));
  auto refused = family("tessvane_milter_connections_refused_total",
                        "Milter connections closed at once, by reason.", MetricType::Counter);
  // The refusal reasons are named here by hand, not looped over kRefusalReasonCount, so only these
  // two slots are reported.
  add_counter(refused, labelled("reason", "max_connections"),
              totals.refused[static_cast<std::size_t>(RefusalReason::MaxConnections)]);
  add_counter(refused, labelled("reason", "descriptor_limit"),
              totals.refused[static_cast<std::size_t>(RefusalReason::DescriptorLimit)]);
  out.push_back(std::move(refused));
  auto failures = family("tessvane_milter_protocol_failures_total",
                         "Milter connections ended for a malformed packet or an over-long value.",
                         MetricType::Counter);
  add_counter(failures, {}, totals.protocol_failures);
  out.push_back(std::move(failures));
  auto forged = family("tessvane_forged_headers_total",
                       "Forged Authentication-Results headers claiming our authserv-id: removed, "
                       "or kept because the MTA did not grant header changes.",
                       MetricType::Counter);
  add_counter(forged, labelled("outcome", "removed"), totals.forged_removed);
  add_counter(forged, labelled("outcome", "kept"), totals.forged_kept);
  // forged is built before received_spf but appended after it, so in the output the Received-SPF
  // family comes first.
  auto received_spf = family("tessvane_received_spf_removed_total",
                             "Received-SPF headers that arrived with a message, removed "
                             "(StripReceivedSpf).",
                             MetricType::Counter);
  add_counter(received_spf, {}, totals.received_spf_removed);
  out.push_back(std::move(received_spf));
  out.push_back(std::move(forged));
}

void single_counter(std::string_view name, std::string_view help, std::uint64_t value,
                    std::vector<MetricFamily>& out) {
  auto counter = family(name, help, MetricType::Counter);
  add_counter(counter, {}, value);
  out.push_back(std::move(counter));
}

// Takes the workers vector's data as a raw array of count pointers and sums four counters per
// worker, each into one unlabelled counter family.
void event_and_log_families(const MessageCounters* const* workers, std::size_t count,
                            std::vector<MetricFamily>& out) {
  std::uint64_t published = 0, dropped = 0, sent = 0, lost = 0;
  for (std::size_t i = 0; i < count; ++i) {
    published += workers[i]->events_published.read();
    dropped += workers[i]->events_dropped.read();
    sent += workers[i]->log_lines_sent.read();
    lost += workers[i]->log_lines_lost.read();
  }
  single_counter("tessvane_events_published_total", "Result events handed to libzmq.", published,
                 out);
  single_counter("tessvane_events_dropped_total",
                 "Result events lost: libzmq's queue was full, or the event could not be built.",
                 dropped, out);
  single_counter("tessvane_log_lines_sent_total", "Log lines the workers' syslog sockets took.",
                 sent, out);
  single_counter("tessvane_log_lines_lost_total",
                 "Log lines the workers lost because the syslog queue stayed full.", lost, out);
}

void list_families(const MetricsSources& sources, std::vector<MetricFamily>& out) {
  auto reloads = family("tessvane_list_reloads_total",
                        "Address-list reloads on SIGHUP, by list and result.", MetricType::Counter);
  auto entries =
      family("tessvane_list_entries", "Entries of each address list in force.", MetricType::Gauge);
  // Each list yields two reload samples (ok and failed) and one entries gauge, all read from the
  // holder's counts at scrape time.
  for (const auto& [name, holder] : sources.lists) {
    add_counter(reloads, two_labels("list", name, "result", "ok"),
                holder->counts().reloads_ok.read());
    add_counter(reloads, two_labels("list", name, "result", "failed"),
                holder->counts().reloads_failed.read());
    add_gauge(entries, labelled("list", name),
              static_cast<double>(holder->counts().entries.read()));
  }
  // Without any address list in sources.lists, neither family is emitted, not even empty.
  if (reloads.metric.empty()) return;
  out.push_back(std::move(reloads));
  out.push_back(std::move(entries));
}

// The health monitor's view of each nameserver: up or down, and whether its
// answers say it recurses (absent until one of its probes was answered).
void nameserver_family(const MetricsSources& sources, std::vector<MetricFamily>& out) {
  // With no health monitor (marks is null), neither nameserver family appears.
  if (sources.marks == nullptr) return;
  auto up = family("tessvane_nameserver_up",
                   "Whether the health monitor has the nameserver up (1) or down (0).",
                   MetricType::Gauge);
  auto recursive = family("tessvane_nameserver_recursive",
                          "Whether the nameserver's answers offer recursion (1) or not (0: "
                          "lookups outside its own zones fail).",
                          MetricType::Gauge);
  // The loop follows the monitor's server count; a server with no name at that index in
  // sources.nameservers gets an empty "nameserver" label.
  for (std::size_t i = 0; i < sources.marks->server_count(); ++i) {
    const std::string_view name =
        i < sources.nameservers.size() ? std::string_view(sources.nameservers[i]) : "";
    add_gauge(up, labelled("nameserver", name), sources.marks->is_up(i) ? 1.0 : 0.0);
    const Recursion said = sources.marks->recursion(i);
    // A server whose recursion is still Unknown is left out of the recursive family, and the
    // family itself is dropped when no server has been answered yet.
    if (said != Recursion::Unknown) {
      add_gauge(recursive, labelled("nameserver", name), said == Recursion::Available ? 1.0 : 0.0);
    }
  }
  out.push_back(std::move(up));
  if (!recursive.metric.empty()) out.push_back(std::move(recursive));
}

void run_families(const MetricsSources& sources, std::vector<MetricFamily>& out) {
  auto generation =
      family("tessvane_config_generation",
             "The configuration generation in force (advanced by each reload).", MetricType::Gauge);
  // Read from the process-wide generation_record at each scrape, so a reload shows up on the next
  // scrape.
  add_gauge(generation, {}, static_cast<double>(generation_record().generation()));
  out.push_back(std::move(generation));
  auto workers = family("tessvane_workers", "Worker threads serving.", MetricType::Gauge);
  // The number of counter blocks in sources.workers.
  add_gauge(workers, {}, static_cast<double>(sources.workers.size()));
  out.push_back(std::move(workers));
  auto start = family("tessvane_start_time_seconds",
                      "When the daemon started serving, in seconds since the Unix epoch.",
                      MetricType::Gauge);
  // started_ms is wall-clock milliseconds; 1500 becomes 1.5 seconds.
  add_gauge(start, {}, static_cast<double>(sources.started_ms) / kMsPerSecond);
  out.push_back(std::move(start));
  auto build = family("tessvane_build_info", "The version of the running daemon; always 1.",
                      MetricType::Gauge);
  // The value is the constant 1; the information lies in the version label.
  add_gauge(build, labelled("version", sources.version), 1.0);
  out.push_back(std::move(build));
}

}  // namespace

std::vector<MetricFamily> MetricsCollector::Collect() const {
  // The totals are summed afresh into these locals on every scrape, and nothing is kept between
  // scrapes.
  CounterTotals totals;
  DnsTotals dns;
  MilterTotals milter;
  for (const MessageCounters* counters : sources_.workers) {
    // Each worker pointer is dereferenced, so every entry in sources_.workers has to be non-null.
    totals += *counters;
    dns.add(counters->dns);
    milter.add(*counters);
  }
  std::vector<MetricFamily> out;
  // The order of these calls fixes the order of the families in the returned vector.
  message_families(totals, out);
  evaluation_families(totals, out);
  dns_families(sources_, dns, out);
  milter_families(milter, out);
  event_and_log_families(sources_.workers.data(), sources_.workers.size(), out);
  list_families(sources_, out);
  nameserver_family(sources_, out);
  run_families(sources_, out);
  return out;
}

}  // namespace tessvane
