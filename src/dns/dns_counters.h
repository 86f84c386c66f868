#pragma once
// What one worker's resolvers count: every query by nameserver and outcome
// with its time, the TCP retries of truncated answers, and the cache. A
// reload replaces the resolver but not these counters, which belong to the
// worker; only its thread writes them (base/counter.h), a scrape reads them.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/counter.h"
#include "dns/health_marks.h"

namespace tessvane {

// How one query to one nameserver ended.
enum class QueryOutcome : std::uint8_t {
  Answer,         // code 0 with records
  NoData,         // code 0 without records
  NameError,      // code 3
  ServerFailure,  // any other code (2, 5, ...)
  Timeout,        // no reply within the attempt's time-out
  Unreachable,    // the port was closed (ICMP), or the send failed
  Malformed,      // a reply that could not be decoded
  ReplyIgnored,   // a datagram that answered nothing asked (wrong address, ID, question)
};
inline constexpr std::size_t kQueryOutcomeCount = 8;

// How the TCP retry of a truncated answer ended.
enum class TcpRetryOutcome : std::uint8_t {
  Answered,  // a server gave the whole answer
  Failed,    // no server did: the lookup is temperror
};
inline constexpr std::size_t kTcpRetryOutcomeCount = 2;

// How one TCP attempt of such a retry, to one nameserver, ended.
enum class TcpAttemptOutcome : std::uint8_t {
  Answered,   // a whole reply to the query
  Timeout,    // no whole reply within the time-out
  Failed,     // the connection was refused, reset or closed early
  Malformed,  // a reply that could not be decoded
  Mismatch,   // a reply to another query (ID or question)
};
inline constexpr std::size_t kTcpAttemptOutcomeCount = 5;

// Why the cache let an entry go to make room.
enum class EvictionReason : std::uint8_t {
  Expired,  // its time to live had passed
  Full,     // a live entry, the oldest, for lack of entries or bytes
};
inline constexpr std::size_t kEvictionReasonCount = 2;

struct ServerCounters {
  std::array<Counter, kQueryOutcomeCount> by_outcome;
  DurationHistogram query_time;  // of the attempts that got a reply
  std::array<Counter, kTcpAttemptOutcomeCount> tcp_attempts;

  Counter& outcome(QueryOutcome kind) noexcept {
    return by_outcome[static_cast<std::size_t>(kind)];
  }
};

struct CacheCounters {
  Counter hits;
  Counter misses;
  std::array<Counter, kEvictionReasonCount> evictions;
  Level entries;
  Level bytes;
};

struct DnsCounters {
  // By the nameserver's place in DnsNameserver; those beyond are not counted.
  std::array<ServerCounters, kMaxMonitoredServers> servers;
  std::array<Counter, kTcpRetryOutcomeCount> tcp_retries;
  CacheCounters cache;

  ServerCounters* server(std::size_t index) noexcept {
    return index < servers.size() ? &servers[index] : nullptr;
  }
  void count(std::size_t server_index, QueryOutcome kind) noexcept {
    if (ServerCounters* s = server(server_index)) s->outcome(kind).add();
  }
  void count(std::size_t server_index, TcpAttemptOutcome kind) noexcept {
    if (ServerCounters* s = server(server_index)) {
      s->tcp_attempts[static_cast<std::size_t>(kind)].add();
    }
  }
};

}  // namespace tessvane
