#pragma once
// The stub resolver: one question at a time, answered from the cache or by
// the configured nameservers over UDP, with a TCP retry for truncated
// answers, servers that answer 2 (server failure) or 5 (refused) passed over
// while another server may still answer, and positive and negative outcomes
// cached.
//
// Fail-over within one lookup: up to (retries + 1) attempts per server, sent
// round the servers rather than all to one. Each attempt waits its server's
// retransmission time-out (RTO, from the smoothed round-trip time:
// server_timing.h), between 150 ms and the configured time-out, doubled for
// each earlier attempt on that server in the lookup, then the next server is
// asked; every attempt stays open, so the first reply to any of them ends
// the lookup. After the last attempt the lookup waits up to the configured
// time-out for a late reply. Whenever a second has passed without a datagram
// leaving, the question is re-sent (kResendWhileWaitingMs) to a server that
// was asked and has neither refused nor shown a closed port. Servers that
// failed recently are asked last, and the health monitor's marks are read
// before every attempt and every 100 ms while one waits: a server marked
// down is passed over at once. While every server is marked down, lookups
// fail at once, except one per second, which is sent all the same: a server
// that answers it (after it was seen marked down, and with no time-out
// since) is used again before the monitor's next probe says so.
//
// A server known not to recurse (the monitor's last probe, or else this
// resolver's last response from it within kRecursionRecheckMs, had RA clear)
// is left aside while another usable server is not known for that: it would
// answer names outside its own zones with a referral. When no server
// recurses, all of them are asked as before; names in their own zones are
// answered, others end in DnsTransient.
//
// A Resolver belongs to one thread; the only shared state it reads is the
// monitor's HealthMarks, which must outlive it. When the marks say a server
// came back up, the resolver forgets its time-out entries.
//
// Lookups are coroutines that wait on the event loop the resolver was given
// (the worker's), so one thread runs many of them at once; they share the
// cache, the rotation index and the ID counter. Without a loop the resolver
// makes a small one of its own, which query() drives to the end of one
// lookup. The resolver must outlive its lookups and must not be moved while
// one is in flight.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_code.h"
#include "base/task.h"
#include "dns/answer_cache.h"
#include "dns/dns_counters.h"
#include "dns/health_marks.h"
#include "dns/message.h"
#include "dns/query_id.h"
#include "dns/query_observer.h"
#include "dns/record_list.h"
#include "dns/resource_record.h"
#include "dns/server_timing.h"
#include "dns/udp_attempts.h"
#include "dns/warning_limiter.h"
#include "net/address.h"
#include "sys/io_loop.h"

namespace tessvane {

// The answer-section records of the response that belong to the question
// (owned by the queried name or a name its CNAME chain leads to), whatever
// their type, in response order (possibly none). Immutable, and shared with
// the cache rather than copied out of it.
struct Answer {
  RecordList records;
};

// While a lookup waits longer than this since its last datagram left, the
// question goes again to the server last asked (or another it asked): below
// the 1.9 s after which Unbound drops its reply to a request, so a slow zone
// costs a lookup little more than the resolver's own time. A re-send is no
// attempt: it neither counts against the retries nor moves the deadlines.
inline constexpr std::int64_t kResendWhileWaitingMs = 1000;

// How long a response without recursion keeps a server aside when the
// monitor has said nothing of it; then it is asked again.
inline constexpr std::int64_t kRecursionRecheckMs = 60'000;

struct ResolverConfig {
  std::vector<std::string> nameservers;  // texts, in order
  std::uint16_t port = 53;
  // Per-attempt receive time-out, also the TCP send time-out. 0 is taken as
  // 1 ms: a zero kernel time-out would mean waiting forever.
  std::uint32_t timeout_ms = 5000;
  std::uint8_t retries = 2;
  std::uint32_t cache_size = 1000;      // 0 gives 1000
  std::uint32_t negative_ttl = 60;      // 0 gives 60
  const HealthMarks* health = nullptr;  // absent without a monitor
  // While every server is marked down, one lookup per this many ms is sent
  // all the same, so that the end of an outage is seen before the monitor's
  // next probe.
  std::uint32_t all_down_probe_ms = 1000;
  // The loop lookups wait on; none: the resolver makes its own (a thread
  // without a worker), driven by query() and by whoever runs own_loop().
  sys::IoLoop* loop = nullptr;
  // Where queries and the cache are counted (the worker's, outliving the
  // resolver); none: nothing is counted.
  DnsCounters* counters = nullptr;
};

// Which allocation a failed build could not make; it picks the message.
enum class ResolverBuildStep : std::uint8_t { ServerAddresses, NameserverList, NameserverCopy };

class Resolver {  // movable, not copyable; confined to one thread
 public:
  // InvalidNameserver for a text that is neither IPv4 nor IPv6; OutOfMemory,
  // with the step that failed in *failed_step when given; the errors of
  // sys::LocalLoop::create when the resolver needs its own loop.
  static Result<Resolver> build(const ResolverConfig& config,
                                ResolverBuildStep* failed_step = nullptr);

  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&&) noexcept = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // name: the caller's text, case kept, one trailing dot allowed; type: 1 A,
  // 12 PTR, 15 MX, 16 TXT, 28 AAAA (any 8-bit code is sent).
  // Errors: DnsNameError (code 3), DnsServerFailure (any other non-zero
  // code), DnsTimeout (no server answered), DnsNoHealthyServers (every
  // server marked down), NameTooLong / EmptyLabel / LabelTooLong /
  // TooManyLabels (the name cannot be asked), DnsTransient (a reply that
  // cannot be decoded, a truncated answer whose TCP retry failed, or a
  // referral from a server that does not recurse: message.h), the
  // errors of socket creation and of the random source, OutOfMemory. The
  // name is borrowed until the lookup ends.
  Task<Result<Answer>> lookup(std::string_view name, std::uint8_t type);

  // lookup() driven to its end on the resolver's own loop; the errors above,
  // and those of the loop's wait. Only for a resolver built without a loop.
  Result<Answer> query(std::string_view name, std::uint8_t type);

  // Whether server index's last response said it does not recurse (RA
  // clear); false before any response and for an index beyond the servers.
  bool answered_without_recursion(std::size_t index) const noexcept {
    return index < not_recursing_.size() && not_recursing_[index] != 0;
  }

  // The loop the resolver made for itself, or null when it was given one.
  sys::LocalLoop* own_loop() noexcept { return own_loop_.get(); }

  // Tells observer of every lookup from now on (null: nobody, the default).
  // The observer must outlive the resolver's lookups.
  void set_observer(QueryObserver* observer) noexcept { observer_ = observer; }

 private:
  Resolver(const ResolverConfig& config, std::vector<std::string> names,
           std::vector<SocketAddress> addresses, std::unique_ptr<sys::LocalLoop> own_loop);

  Task<Result<Answer>> run_query(std::string_view name, std::uint8_t type);
  // run_query between the observer's first and last call.
  Task<Result<Answer>> observed_query(std::string_view name, std::uint8_t type);
  // probing: every server is marked down and this lookup asks them anyway.
  Task<Result<UdpAttemptReply>> udp_pass(std::string_view query, std::uint16_t id, bool probing);
  // The TCP reply that replaces the truncated one; DnsTransient when no
  // server gave a usable one.
  // answered_by: set to the server whose reply is returned.
  Task<Result<ParsedResponse>> tcp_retry(std::string_view name, std::string_view query,
                                         std::uint16_t id, std::size_t first_server,
                                         std::size_t& answered_by);
  Result<Answer> conclude(std::string_view name, std::uint8_t type, ParsedResponse& response,
                          std::size_t server);
  // Names a server once when its responses say it does not recurse.
  void note_recursion(std::size_t server, bool available);
  std::unexpected<ErrorCode> report_failure(std::string_view name, std::uint8_t type,
                                            ErrorCode error, std::int64_t start_ns);
  // Marked down by the monitor, and not heard from by this resolver since.
  bool skipped(std::size_t index) noexcept;
  // Known not to recurse, by the monitor or by this resolver lately.
  bool not_recursive(std::size_t index) const noexcept;
  // Not recursive while another server that is not skipped may be.
  bool set_aside(std::size_t index) noexcept;
  bool any_server_up() noexcept;
  // Whether a lookup may go out while every server is marked down.
  bool probe_due(std::int64_t now_ms) noexcept;
  void note_recoveries() noexcept;
  void count_query(std::size_t server, QueryOutcome outcome) noexcept {
    if (counters_ != nullptr) counters_->count(server, outcome);
  }
  void count_tcp(std::size_t server, TcpAttemptOutcome outcome) noexcept {
    if (counters_ != nullptr) counters_->count(server, outcome);
  }
  void count_cache_level() noexcept;

  std::unique_ptr<sys::LocalLoop> own_loop_;
  sys::IoLoop* loop_;
  std::vector<std::string> names_;  // the nameserver texts, for log lines
  std::vector<SocketAddress> addresses_;
  std::uint32_t timeout_ms_;
  std::uint8_t retries_;
  AnswerCache cache_;
  std::size_t next_index_ = 0;  // rotation start: after the server that answered last
  std::vector<ServerTiming> timing_;  // one per server
  const HealthMarks* health_;
  // When this resolver first saw each server marked down (0: seen up).
  std::vector<std::int64_t> seen_down_ms_;
  std::uint32_t all_down_probe_ms_;
  std::int64_t all_down_since_ms_ = 0;  // 0: some server is usable
  std::int64_t last_probe_ms_ = 0;
  std::uint32_t seen_recoveries_ = 0;
  QueryIdSource query_ids_;
  WarningLimiter all_down_warnings_;
  WarningLimiter tcp_failure_warnings_;
  WarningLimiter referral_warnings_;
  // Per server: its last response said it does not recurse (RA clear), and
  // that was reported; a response with RA set clears it, so a change back
  // is reported again.
  std::vector<std::uint8_t> not_recursing_;
  QueryObserver* observer_ = nullptr;
  // Per server: when its last response without RA came (monotonic ms).
  std::vector<std::int64_t> no_recursion_ms_;
  DnsCounters* counters_;
};

// The fixed message for a failed build: "DNS resolver: invalid nameserver
// address" for InvalidNameserver, otherwise (OutOfMemory) "DNS resolver: failed to allocate server
// addresses", "... failed to allocate nameserver list" or "... failed to copy
// nameserver" by the step that failed.
std::string_view resolver_build_failure_message(
    ErrorCode error, ResolverBuildStep step = ResolverBuildStep::ServerAddresses);

// The daemon's per-thread resolver: unbuilt until the first get(), which
// builds it from the start-up values. A reload destroys the holder, which
// releases everything (cache, addresses, names); its successor builds afresh
// (empty cache, next index 0). A failed build is tried again by the next
// get().
class ThreadResolver {
 public:
  explicit ThreadResolver(ResolverConfig config);

  // The built resolver; the errors of Resolver::build. Lookups in flight
  // hold their own reference, so destroying the holder never pulls the
  // resolver from under them: the old one lives until its last lookup's evaluation ends.
  Result<std::shared_ptr<Resolver>> get();
  bool built() const noexcept { return resolver_ != nullptr; }
  // The step of the last failed build, for resolver_build_failure_message.
  ResolverBuildStep failed_step() const noexcept { return failed_step_; }

 private:
  ResolverConfig config_;
  std::shared_ptr<Resolver> resolver_;
  ResolverBuildStep failed_step_ = ResolverBuildStep::ServerAddresses;
};

}  // namespace tessvane
