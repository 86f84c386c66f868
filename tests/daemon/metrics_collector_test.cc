// The scrape's view of the run: the workers' counters summed, every family
// named and explained as Prometheus expects.

#include "daemon/metrics_collector.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "policy/verdict.h"
#include "spf/spf_result.h"

namespace tessvane {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Linear search by family name that returns the first match, or nullptr. The tests also use it to
// show that a family is absent.
const MetricFamily* find_family(const std::vector<MetricFamily>& families,
                                const std::string& name) {
  for (const MetricFamily& family : families) {
    if (family.name == name) return &family;
  }
  return nullptr;
}

// The sample of family name whose one label has the given value (or the
// unlabelled sample when label is empty).
std::optional<ClientMetric> sample(const std::vector<MetricFamily>& families,
                                   const std::string& name, const std::string& label = {},
                                   const std::string& value = {}) {
  const MetricFamily* family = find_family(families, name);
  if (family == nullptr) return std::nullopt;
  for (const ClientMetric& metric : family->metric) {
    // An empty label picks the first sample that has no labels. Otherwise only single-label
    // samples can match, so samples with two labels need sample_with.
    if (label.empty() && metric.label.empty()) return metric;
    if (metric.label.size() == 1 && metric.label[0].name == label &&
        metric.label[0].value == value) {
      return metric;
    }
  }
  return std::nullopt;
}

// The enum value serves as the index into the per-result array of MessageCounters.
std::size_t slot(SpfResult result) {
  return static_cast<std::size_t>(result);
}
// Likewise for the per-case array.
std::size_t slot(VerdictCase kind) {
  return static_cast<std::size_t>(kind);
}

// Three workers' counters go in, and the scrape must report their sums. Pass is 3+1=4, evaluated
// is 2+5=7, and in flight is started minus ended: (3+4+1)-(2+4+0)=2. The rows expecting 0 show
// that untouched label values still get a series.
TEST(MetricsCollector, SumsEveryWorkersCounters) {
  MessageCounters first;
  MessageCounters second;
  MessageCounters third;
  for (int i = 0; i < 3; ++i) first.by_result[slot(SpfResult::Pass)].add();
  second.by_result[slot(SpfResult::Pass)].add();
  third.by_result[slot(SpfResult::Temperror)].add(4);
  first.by_case[slot(VerdictCase::Evaluated)].add(2);
  third.by_case[slot(VerdictCase::Evaluated)].add(5);
  second.by_case[slot(VerdictCase::Whitelisted)].add();
  second.tempfail(TempfailCause::HeaderLimit).add();
  third.tempfail(TempfailCause::HeaderLimit).add();
  first.tempfail(TempfailCause::HeaderNotQueued).add();
  first.limit_hit(EvaluationLimit::VoidLookups).add();
  third.limit_hit(EvaluationLimit::VoidLookups).add();
  second.limit_hit(EvaluationLimit::TimeBudget).add();
  first.evaluations_started.add(3);
  first.evaluations_ended.add(2);
  second.evaluations_started.add(4);
  second.evaluations_ended.add(4);
  third.evaluations_started.add(1);

  // The options are given by position: the workers' counters, health marks, nameserver addresses,
  // start time, version and named lists. The workers gauge reports three, one per counters
  // pointer.
  const MetricsCollector collector({{&first, &second, &third}, nullptr, {}, 0, "1.2", {}});
  const auto families = collector.Collect();
  struct Case {
    std::string family, label, value;
    double expected;
  };
  const std::vector<Case> counters = {
      {"tessvane_messages_by_result_total", "result", "pass", 4},
      {"tessvane_messages_by_result_total", "result", "temperror", 4},
      {"tessvane_messages_by_result_total", "result", "fail", 0},
      {"tessvane_messages_by_case_total", "case", "evaluated", 7},
      {"tessvane_messages_by_case_total", "case", "whitelisted", 1},
      {"tessvane_messages_by_case_total", "case", "trusted_relay", 0},
      {"tessvane_tempfails_total", "cause", "header_limit", 2},
      {"tessvane_tempfails_total", "cause", "header_not_queued", 1},
      {"tessvane_tempfails_total", "cause", "policy_failed", 0},
      {"tessvane_evaluation_limits_hit_total", "limit", "void_lookups", 2},
      {"tessvane_evaluation_limits_hit_total", "limit", "time_budget", 1},
      {"tessvane_evaluation_limits_hit_total", "limit", "terms", 0},
  };
  // ASSERT rather than EXPECT, because a missing sample must not be dereferenced.
  for (const Case& c : counters) {
    const auto metric = sample(families, c.family, c.label, c.value);
    ASSERT_TRUE(metric) << c.family << "{" << c.label << "=" << c.value << "}";
    EXPECT_EQ(metric->counter.value, c.expected) << c.family << "{" << c.value << "}";
  }
  // Gauges are read from gauge.value, and build_info carries the version as a label with value 1.
  const std::vector<Case> gauges = {
      {"tessvane_evaluations_in_flight", "", "", 2},
      {"tessvane_workers", "", "", 3},
      {"tessvane_build_info", "version", "1.2", 1},
  };
  for (const Case& c : gauges) {
    const auto metric = sample(families, c.family, c.label, c.value);
    ASSERT_TRUE(metric) << c.family;
    EXPECT_EQ(metric->gauge.value, c.expected) << c.family;
  }
}

// Durations are recorded in microseconds and reported in seconds. The sum is
// 500+3000+1000+30,000,000 µs, which is 30.0045 s. The 0.001 bucket holds 500 and 1000, because a
// value equal to a bound falls inside it, so it holds 2. The 0.005 bucket adds the 3000 for 3.
// Thirty seconds lies past the 20 s bound and is counted only in the final +Inf bucket, which
// holds all 4.
TEST(MetricsCollector, EvaluationTimeBucketsAreCumulativeInSeconds) {
  MessageCounters first;
  MessageCounters second;
  first.evaluation_time.record(500);         // 0.5 ms
  second.evaluation_time.record(3'000);      // 3 ms
  second.evaluation_time.record(1'000);      // exactly on the first bound
  first.evaluation_time.record(30'000'000);  // beyond the last bound
  const MetricsCollector collector({{&first, &second}, nullptr, {}, 0, "1", {}});
  const auto metric = sample(collector.Collect(), "tessvane_evaluation_duration_seconds");
  ASSERT_TRUE(metric);
  const auto& histogram = metric->histogram;
  EXPECT_EQ(histogram.sample_count, 4u);
  EXPECT_DOUBLE_EQ(histogram.sample_sum, 30.0045);
  // That is one bucket per configured bound, plus the +Inf bucket.
  ASSERT_EQ(histogram.bucket.size(), kDurationBucketsUs.size() + 1);
  struct Bound {
    double upper;
    std::uint64_t cumulative;
  };
  const std::vector<Bound> expected = {{0.001, 2}, {0.0025, 2}, {0.005, 3}, {20, 3}};
  for (const Bound& bound : expected) {
    const auto bucket = std::ranges::find_if(histogram.bucket, [&](const ClientMetric::Bucket& b) {
      return b.upper_bound == bound.upper;
    });
    ASSERT_NE(bucket, histogram.bucket.end()) << bound.upper;
    EXPECT_EQ(bucket->cumulative_count, bound.cumulative) << "le=" << bound.upper;
  }
  EXPECT_TRUE(std::isinf(histogram.bucket.back().upper_bound));
  EXPECT_EQ(histogram.bucket.back().cumulative_count, 4u);
}

// The marks are indexed like the address list. Index 1 is set down, and the others report up as 1.
// A recursion state of Available reports 1 and Unavailable reports 0. Index 1 never had its
// recursion set, so it must have no recursive sample at all.
TEST(MetricsCollector, NameserverMarksByAddress) {
  HealthMarks marks(3);
  marks.set_up(1, false);
  marks.set_recursion(0, Recursion::Available);
  marks.set_recursion(2, Recursion::Unavailable);
  const MetricsCollector collector({{}, &marks, {"192.0.2.1", "192.0.2.2", "::1"}, 0, "1", {}});
  const auto families = collector.Collect();
  struct Case {
    std::string nameserver;
    double up;
    std::optional<double> recursive;  // absent until a probe was answered
  };
  for (const Case& c : std::vector<Case>{
           {"192.0.2.1", 1, 1}, {"192.0.2.2", 0, std::nullopt}, {"::1", 1, 0}}) {
    const auto metric = sample(families, "tessvane_nameserver_up", "nameserver", c.nameserver);
    ASSERT_TRUE(metric) << c.nameserver;
    EXPECT_EQ(metric->gauge.value, c.up) << c.nameserver;
    const auto recursive =
        sample(families, "tessvane_nameserver_recursive", "nameserver", c.nameserver);
    ASSERT_EQ(recursive.has_value(), c.recursive.has_value()) << c.nameserver;
    if (recursive) {
      EXPECT_EQ(recursive->gauge.value, *c.recursive) << c.nameserver;
    }
  }
  // Without a monitor there is nothing to say about the nameservers.
  const MetricsCollector unmonitored({{}, nullptr, {"192.0.2.1"}, 0, "1", {}});
  EXPECT_EQ(find_family(unmonitored.Collect(), "tessvane_nameserver_up"), nullptr);
}

// The sample of family name with exactly these labels.
std::optional<ClientMetric> sample_with(const std::vector<MetricFamily>& families,
                                        const std::string& name,
                                        std::vector<ClientMetric::Label> labels) {
  // Both label lists are sorted so that label order does not matter. The metric is taken by value
  // so its copy can be sorted without touching the collected data.
  const MetricFamily* family = find_family(families, name);
  if (family == nullptr) return std::nullopt;
  std::sort(labels.begin(), labels.end());
  for (ClientMetric metric : family->metric) {
    std::sort(metric.label.begin(), metric.label.end());
    if (metric.label == labels) return metric;
  }
  return std::nullopt;
}

TEST(MetricsCollector, DnsCountersByNameserverSummedOverWorkers) {
  MessageCounters first;
  MessageCounters second;
  first.dns.count(0, QueryOutcome::Answer);
  second.dns.count(0, QueryOutcome::Answer);
  second.dns.count(1, QueryOutcome::Timeout);
  second.dns.count(1, QueryOutcome::Timeout);
  first.dns.count(1, QueryOutcome::ReplyIgnored);
  first.dns.count(kMaxMonitoredServers, QueryOutcome::Answer);  // beyond the counted ones
  first.dns.servers[0].query_time.record(2'000);
  second.dns.servers[0].query_time.record(40'000);
  first.dns.tcp_retries[static_cast<std::size_t>(TcpRetryOutcome::Failed)].add();
  first.dns.count(1, TcpAttemptOutcome::Timeout);
  second.dns.count(1, TcpAttemptOutcome::Timeout);
  first.dns.cache.hits.add(5);
  second.dns.cache.hits.add(2);
  second.dns.cache.misses.add(3);
  // Cache gauges are summed over workers too: entries 10+4=14 and bytes 1000+24=1024.
  first.dns.cache.entries.set(10);
  second.dns.cache.entries.set(4);
  first.dns.cache.bytes.set(1000);
  second.dns.cache.bytes.set(24);
  second.dns.cache.evictions[static_cast<std::size_t>(EvictionReason::Full)].add();
  const MetricsCollector collector(
      {{&first, &second}, nullptr, {"192.0.2.1", "192.0.2.2"}, 0, "1", {}});
  const auto families = collector.Collect();
  struct Case {
    std::string family;
    std::vector<ClientMetric::Label> labels;
    double expected;
  };
  const std::vector<Case> counters = {
      {"tessvane_dns_queries_total", {{"nameserver", "192.0.2.1"}, {"outcome", "answer"}}, 2},
      {"tessvane_dns_queries_total", {{"nameserver", "192.0.2.1"}, {"outcome", "timeout"}}, 0},
      {"tessvane_dns_queries_total", {{"nameserver", "192.0.2.2"}, {"outcome", "timeout"}}, 2},
      {"tessvane_dns_queries_total",
       {{"nameserver", "192.0.2.2"}, {"outcome", "reply_ignored"}},
       1},
      {"tessvane_dns_tcp_retries_total", {{"result", "failed"}}, 1},
      {"tessvane_dns_tcp_retries_total", {{"result", "answered"}}, 0},
      {"tessvane_dns_tcp_attempts_total", {{"nameserver", "192.0.2.2"}, {"outcome", "timeout"}}, 2},
      {"tessvane_dns_tcp_attempts_total", {{"nameserver", "192.0.2.1"}, {"outcome", "timeout"}}, 0},
      {"tessvane_dns_cache_hits_total", {}, 7},
      {"tessvane_dns_cache_misses_total", {}, 3},
      {"tessvane_dns_cache_evictions_total", {{"reason", "full"}}, 1},
      {"tessvane_dns_cache_evictions_total", {{"reason", "expired"}}, 0},
  };
  for (const Case& c : counters) {
    const auto metric = sample_with(families, c.family, c.labels);
    ASSERT_TRUE(metric) << c.family;
    EXPECT_EQ(metric->counter.value, c.expected) << c.family;
  }
  const std::vector<Case> gauges = {{"tessvane_dns_cache_entries", {}, 14},
                                    {"tessvane_dns_cache_bytes", {}, 1024}};
  for (const Case& c : gauges) {
    const auto metric = sample_with(families, c.family, c.labels);
    ASSERT_TRUE(metric) << c.family;
    EXPECT_EQ(metric->gauge.value, c.expected) << c.family;
  }
  // Only the configured nameservers have series.
  EXPECT_EQ(find_family(families, "tessvane_dns_queries_total")->metric.size(),
            2 * kQueryOutcomeCount);
  // Query times are in microseconds: 2000+40,000 µs gives 0.042 s over 2 samples.
  const auto time =
      sample(families, "tessvane_dns_query_duration_seconds", "nameserver", "192.0.2.1");
  ASSERT_TRUE(time);
  EXPECT_EQ(time->histogram.sample_count, 2u);
  EXPECT_DOUBLE_EQ(time->histogram.sample_sum, 0.042);
}

// The open gauge is accepted minus closed over all workers: (5+3)-(4+1)=3.
TEST(MetricsCollector, MilterConnectionsAndForgedHeaders) {
  MessageCounters first;
  MessageCounters second;
  first.connections.accepted.add(5);
  first.connections.closed.add(4);
  second.connections.accepted.add(3);
  second.connections.closed.add(1);
  second.connections.refusal(RefusalReason::MaxConnections).add(2);
  first.connections.refusal(RefusalReason::DescriptorLimit).add();
  first.connections.protocol_failures.add();
  second.forged_removed.add(3);
  first.forged_kept.add();
  first.received_spf_removed.add(2);
  second.received_spf_removed.add();
  const MetricsCollector collector({{&first, &second}, nullptr, {}, 0, "1", {}});
  const auto families = collector.Collect();
  struct Case {
    std::string family, label, value;
    double expected;
  };
  const std::vector<Case> counters = {
      {"tessvane_milter_connections_accepted_total", "", "", 8},
      {"tessvane_milter_connections_refused_total", "reason", "max_connections", 2},
      {"tessvane_milter_connections_refused_total", "reason", "descriptor_limit", 1},
      {"tessvane_milter_protocol_failures_total", "", "", 1},
      {"tessvane_forged_headers_total", "outcome", "removed", 3},
      {"tessvane_forged_headers_total", "outcome", "kept", 1},
      {"tessvane_received_spf_removed_total", "", "", 3},
  };
  for (const Case& c : counters) {
    const auto metric = sample(families, c.family, c.label, c.value);
    ASSERT_TRUE(metric) << c.family << " " << c.value;
    EXPECT_EQ(metric->counter.value, c.expected) << c.family << " " << c.value;
  }
  const auto open = sample(families, "tessvane_milter_connections_open");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->gauge.value, 3);
}

// Log line counts are set per worker and still summed, 10+5=15.
TEST(MetricsCollector, EventsLogLinesAndLists) {
  MessageCounters first;
  MessageCounters second;
  first.events_published.add(4);
  second.events_published.add(2);
  second.events_dropped.add();
  first.log_lines_sent.set(10);
  second.log_lines_sent.set(5);
  second.log_lines_lost.set(3);
  // Both lists share one GenerationRecord. Each list's name comes from its pair in the options and
  // becomes the list label.
  GenerationRecord record;
  ListHolder whitelist(record);
  ListHolder relays(record);
  whitelist.counts().reloads_ok.add(2);
  whitelist.counts().entries.set(12);
  relays.counts().reloads_failed.add();
  const MetricsCollector collector({{&first, &second},
                                    nullptr,
                                    {},
                                    0,
                                    "1",
                                    {{"whitelist", &whitelist}, {"trusted_relays", &relays}}});
  const auto families = collector.Collect();
  struct Case {
    std::string family;
    std::vector<ClientMetric::Label> labels;
    double expected;
  };
  // The whitelist has no failed reloads, but that series must still exist with 0.
  const std::vector<Case> counters = {
      {"tessvane_events_published_total", {}, 6},
      {"tessvane_events_dropped_total", {}, 1},
      {"tessvane_log_lines_sent_total", {}, 15},
      {"tessvane_log_lines_lost_total", {}, 3},
      {"tessvane_list_reloads_total", {{"list", "whitelist"}, {"result", "ok"}}, 2},
      {"tessvane_list_reloads_total", {{"list", "whitelist"}, {"result", "failed"}}, 0},
      {"tessvane_list_reloads_total", {{"list", "trusted_relays"}, {"result", "failed"}}, 1},
  };
  for (const Case& c : counters) {
    const auto metric = sample_with(families, c.family, c.labels);
    ASSERT_TRUE(metric) << c.family;
    EXPECT_EQ(metric->counter.value, c.expected) << c.family;
  }
  const auto entries = sample(families, "tessvane_list_entries", "list", "whitelist");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->gauge.value, 12);
}

TEST(MetricsCollector, StartTimeInSeconds) {
  // The start time is given in milliseconds, so 1'700'000'000'250 becomes 1'700'000'000.25
  // seconds.
  const MetricsCollector collector({{}, nullptr, {}, 1'700'000'000'250, "1", {}});
  const auto metric = sample(collector.Collect(), "tessvane_start_time_seconds");
  ASSERT_TRUE(metric);
  EXPECT_DOUBLE_EQ(metric->gauge.value, 1'700'000'000.25);
}

// Prometheus's naming rules: the prefix, _total on counters and only there,
// a unit on the histogram, a HELP text everywhere, samples with labels that
// differ within a family.
TEST(MetricsCollector, FamiliesFollowPrometheusNaming) {
  // One worker and one monitored nameserver, so that every family that depends on them is produced
  // and checked.
  MessageCounters counters;
  HealthMarks marks(1);
  const MetricsCollector collector({{&counters}, &marks, {"127.0.0.1"}, 0, "1", {}});
  const auto families = collector.Collect();
  ASSERT_FALSE(families.empty());
  for (const MetricFamily& family : families) {
    SCOPED_TRACE(family.name);
    EXPECT_TRUE(family.name.starts_with("tessvane_"));
    EXPECT_FALSE(family.help.empty());
    // Counters must end in _total, and no other type may.
    EXPECT_EQ(family.name.ends_with("_total"), family.type == MetricType::Counter);
    if (family.type == MetricType::Histogram) {
      EXPECT_TRUE(family.name.ends_with("_seconds"));
    }
    EXPECT_FALSE(family.metric.empty());
    // Sorting the label sets brings duplicates next to each other, so adjacent_find finds any two
    // samples with the same labels.
    std::vector<std::vector<ClientMetric::Label>> labels;
    for (const ClientMetric& metric : family.metric) labels.push_back(metric.label);
    std::ranges::sort(labels);
    EXPECT_EQ(std::ranges::adjacent_find(labels), labels.end());
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, families);
  // The HELP and TYPE lines must be followed directly by the result="none" sample, so "none" comes
  // first in that family.
  EXPECT_NE(text.str().find("# HELP tessvane_messages_by_result_total Messages answered, by "
                            "their SPF result word.\n# TYPE tessvane_messages_by_result_total "
                            "counter\ntessvane_messages_by_result_total{result=\"none\"} 0\n"),
            std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace tessvane
