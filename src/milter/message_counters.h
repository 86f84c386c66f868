#pragma once
// What one worker counts of the messages it answers. Only the worker's
// thread writes its counters (a relaxed load and store, no read-modify-write
// needed with one writer); any thread may read them at any time, relaxed,
// without a lock, and sum them over the workers.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/counter.h"
#include "dns/dns_counters.h"

namespace tessvane {

// Why a message was answered SMFIR_TEMPFAIL.
enum class TempfailCause : std::uint8_t {
  HeaderLimit,      // its headers exceeded MaxHeaders or MaxHeaderBytes
  HeaderNotQueued,  // the header its answer records could not be queued
  PolicyFailed,     // the policy answered tempfail or could not answer
};
inline constexpr std::size_t kTempfailCauseCount = 3;
// Slots for the policy's verdict cases and for the SPF result words (by
// their numbers, none = 0 to permerror = 6).
inline constexpr std::size_t kVerdictCaseSlots = 8;
inline constexpr std::size_t kResultSlots = 7;

// The processing limits of an evaluation (RFC 7208 4.6.4) and its time
// budget, by which one can end.
enum class EvaluationLimit : std::uint8_t {
  Terms,             // more than 10 DNS-querying terms
  MechanismRecords,  // more than 10 MX or PTR records in one mechanism
  VoidLookups,       // more void lookups than MaxVoidLookups
  TimeBudget,        // MaxEvaluationMs elapsed
};
inline constexpr std::size_t kEvaluationLimitCount = 4;

// Why a connection was closed at once after accept.
enum class RefusalReason : std::uint8_t {
  MaxConnections,   // the worker already held MaxConnections
  DescriptorLimit,  // the process or system had no descriptor left
};
inline constexpr std::size_t kRefusalReasonCount = 2;

// The worker's milter connections; open is accepted less closed.
struct ConnectionCounters {
  Counter accepted;
  Counter closed;
  std::array<Counter, kRefusalReasonCount> refused;
  Counter protocol_failures;  // ended for a malformed packet or an oversized value

  Counter& refusal(RefusalReason reason) noexcept {
    return refused[static_cast<std::size_t>(reason)];
  }
};

struct MessageCounters {
  // Indexed by the policy's verdict case and by the result word's number.
  std::array<Counter, kVerdictCaseSlots> by_case;
  std::array<Counter, kResultSlots> by_result;
  std::array<Counter, kTempfailCauseCount> tempfail_by_cause;
  // From end of message to the answer; started less ended is in flight.
  DurationHistogram evaluation_time;
  Counter evaluations_started;
  Counter evaluations_ended;
  std::array<Counter, kEvaluationLimitCount> limits_hit;
  // The worker's resolvers, one after another across reloads.
  DnsCounters dns;
  ConnectionCounters connections;
  // Forged Authentication-Results headers whose deletion was answered, and
  // those left because the MTA did not grant header changes.
  Counter forged_removed;
  Counter forged_kept;
  // Received-SPF fields that arrived with a message, deleted (StripReceivedSpf).
  Counter received_spf_removed;
  // Result events libzmq took, and those it refused (queue full) or that
  // could not be built.
  Counter events_published;
  Counter events_dropped;
  // The worker thread's log counts (log/logger.h), copied once per pass of
  // its loop, since the logger's own live only as long as the thread.
  Level log_lines_sent;
  Level log_lines_lost;

  Counter& tempfail(TempfailCause cause) noexcept {
    return tempfail_by_cause[static_cast<std::size_t>(cause)];
  }
  Counter& limit_hit(EvaluationLimit limit) noexcept {
    return limits_hit[static_cast<std::size_t>(limit)];
  }
};

// A snapshot, or the sum of several workers' counters.
struct CounterTotals {
  std::array<std::uint64_t, kVerdictCaseSlots> by_case{};
  std::array<std::uint64_t, kResultSlots> by_result{};
  std::array<std::uint64_t, kTempfailCauseCount> tempfail_by_cause{};
  DurationTotals evaluation_time;
  std::uint64_t evaluations_started = 0;
  std::uint64_t evaluations_ended = 0;
  std::array<std::uint64_t, kEvaluationLimitCount> limits_hit{};
  // UDP queries over every nameserver (datagrams ignored left out), those
  // that timed out, and the cache's answers of all lookups.
  std::uint64_t dns_queries = 0;
  std::uint64_t dns_timeouts = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_lookups = 0;

  CounterTotals& operator+=(const MessageCounters& counters) noexcept {
    for (std::size_t i = 0; i < by_case.size(); ++i) by_case[i] += counters.by_case[i].read();
    for (std::size_t i = 0; i < by_result.size(); ++i) by_result[i] += counters.by_result[i].read();
    for (std::size_t i = 0; i < tempfail_by_cause.size(); ++i) {
      tempfail_by_cause[i] += counters.tempfail_by_cause[i].read();
    }
    evaluation_time += counters.evaluation_time;
    // Ended first: read the other way round, an evaluation that ends between
    // the two reads could make the difference negative.
    evaluations_ended += counters.evaluations_ended.read();
    evaluations_started += counters.evaluations_started.read();
    for (std::size_t i = 0; i < limits_hit.size(); ++i) {
      limits_hit[i] += counters.limits_hit[i].read();
    }
    for (const ServerCounters& server : counters.dns.servers) {
      for (std::size_t i = 0; i < kQueryOutcomeCount; ++i) {
        if (static_cast<QueryOutcome>(i) == QueryOutcome::ReplyIgnored) continue;
        dns_queries += server.by_outcome[i].read();
      }
      dns_timeouts += server.by_outcome[static_cast<std::size_t>(QueryOutcome::Timeout)].read();
    }
    const std::uint64_t hits = counters.dns.cache.hits.read();
    cache_hits += hits;
    cache_lookups += hits + counters.dns.cache.misses.read();
    return *this;
  }
  std::uint64_t tempfail(TempfailCause cause) const noexcept {
    return tempfail_by_cause[static_cast<std::size_t>(cause)];
  }
};

}  // namespace tessvane
