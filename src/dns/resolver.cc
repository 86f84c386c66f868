#include "dns/resolver.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/clock.h"
#include "base/timer_queue.h"
#include "base/text.h"
#include "log/logger.h"
#include "dns/answer_chain.h"
#include "dns/message.h"
#include "dns/reply_match.h"
#include "dns/transport.h"

namespace tessvane {

Result<Resolver> Resolver::build(const ResolverConfig& config, ResolverBuildStep* failed_step) {
  ResolverBuildStep step = ResolverBuildStep::ServerAddresses;
  try {
    std::vector<SocketAddress> addresses;
    addresses.reserve(config.nameservers.size());
    step = ResolverBuildStep::NameserverList;
    std::vector<std::string> names;
    names.reserve(config.nameservers.size());
    step = ResolverBuildStep::NameserverCopy;
    for (const auto& text : config.nameservers) {
      const auto address = parse_ip_port(text, config.port);
      if (!address) return fail(ErrorCode::InvalidNameserver);
      addresses.push_back(*address);
      names.push_back(text);
    }
    std::unique_ptr<sys::LocalLoop> own_loop;
    if (config.loop == nullptr) {
      auto made = sys::LocalLoop::create();
      if (!made) return fail(made.error());
      own_loop = std::move(*made);
    }
    return Resolver(config, std::move(names), std::move(addresses), std::move(own_loop));
  } catch (const std::bad_alloc&) {
    if (failed_step) *failed_step = step;
    return fail(ErrorCode::OutOfMemory);
  }
}

Resolver::Resolver(const ResolverConfig& config, std::vector<std::string> names,
                   std::vector<SocketAddress> addresses, std::unique_ptr<sys::LocalLoop> own_loop)
    : own_loop_(std::move(own_loop)),
      loop_(config.loop != nullptr ? config.loop : own_loop_.get()),
      names_(std::move(names)),
      addresses_(std::move(addresses)),
      // A zero time-out would end every attempt before its answer could
      // arrive, so the shortest wait is 1 ms.
      timeout_ms_(std::max<std::uint32_t>(config.timeout_ms, 1)),
      retries_(config.retries),
      cache_(config.cache_size, config.negative_ttl),
      timing_(addresses_.size(), ServerTiming(timeout_ms_)),
      health_(config.health),
      seen_down_ms_(addresses_.size(), 0),
      all_down_probe_ms_(config.all_down_probe_ms),
      seen_recoveries_(health_ != nullptr ? health_->recoveries() : 0),
      not_recursing_(addresses_.size(), 0),
      no_recursion_ms_(addresses_.size(), 0),
      counters_(config.counters) {
  if (counters_ != nullptr) cache_.count_evictions(counters_->cache.evictions);
}

Task<Result<Answer>> Resolver::lookup(std::string_view name, std::uint8_t type) {
  try {
    if (observer_ != nullptr) co_return co_await observed_query(name, type);
    co_return co_await run_query(name, type);
  } catch (const std::bad_alloc&) {
    co_return fail(ErrorCode::OutOfMemory);
  }
}

Task<Result<Answer>> Resolver::observed_query(std::string_view name, std::uint8_t type) {
  observer_->query_started(name, type);
  Result<Answer> outcome = co_await run_query(name, type);
  if (outcome) {
    observer_->query_ended(std::span(outcome->records.begin(), outcome->records.end()),
                           std::nullopt);
  } else {
    observer_->query_ended({}, outcome.error());
  }
  co_return outcome;
}

Result<Answer> Resolver::query(std::string_view name, std::uint8_t type) {
  if (!own_loop_) return fail(ErrorCode::InvalidArgument);
  try {
    Task<Result<Answer>> task = lookup(name, type);
    if (Status run = sys::run_until_done(task, *own_loop_); !run) return fail(run.error());
    return task.take_result();
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
}

Task<Result<Answer>> Resolver::run_query(std::string_view name, std::uint8_t type) {
  note_recoveries();
  auto cached = cache_.lookup(name, type);
  if (observer_ != nullptr &&
      (cached ? cached->has_value() : cached.error() != ErrorCode::OutOfMemory)) {
    observer_->answered_from_cache();
  }
  if (!cached) co_return fail(cached.error());
  if (counters_ != nullptr) (*cached ? counters_->cache.hits : counters_->cache.misses).add();
  if (*cached) co_return Answer{std::move(**cached)};

  const auto id_drawn = query_ids_.next();
  if (!id_drawn) co_return fail(id_drawn.error());
  const std::uint16_t id = *id_drawn;
  const auto query = encode_query(id, name, type);
  if (!query) co_return fail(query.error());

  const std::int64_t start_ns = wall_clock_ns();
  const bool probing = health_ != nullptr && !any_server_up() && probe_due(monotonic_ms());
  if (health_ && !probing && !any_server_up()) {
    // Every message would say it again while the outage lasts.
    if (log_enabled(Severity::Warning) && all_down_warnings_.admit(monotonic_ms())) {
      log_message(Severity::Warning,
                  cat("dns: ", name, " not queried, all nameservers marked down (monitor)",
                      all_down_warnings_.suffix()));
    }
    co_return fail(ErrorCode::DnsNoHealthyServers);
  }
  const auto received = co_await udp_pass(*query, id, probing);
  if (!received) co_return report_failure(name, type, received.error(), start_ns);

  // The UDP attempts accept only replies to this very query (reply_matches),
  // so the decoded ID needs no second comparison.
  auto response = decode_response(as_bytes(received->message));
  if (!response) {
    count_query(received->server, QueryOutcome::Malformed);
    co_return fail(reply_decode_failure(response.error()));
  }
  std::size_t answered_by = received->server;
  if (response->truncated) {
    // A truncated answer may lack the very record asked for: without the
    // whole answer there is no answer, and nothing is cached.
    if (observer_ != nullptr) observer_->retrying_over_tcp();
    auto replacement = co_await tcp_retry(name, *query, id, received->server + 1, answered_by);
    if (counters_ != nullptr) {
      counters_->tcp_retries[static_cast<std::size_t>(replacement ? TcpRetryOutcome::Answered
                                                                  : TcpRetryOutcome::Failed)]
          .add();
    }
    if (!replacement) co_return fail(replacement.error());
    response = std::move(*replacement);
  }
  co_return conclude(name, type, *response, answered_by);
}

namespace {

// How often a waiting lookup reads the health marks, so that a server the
// monitor marks down costs it at most this much more.
constexpr std::int64_t kMarkPollMs = 100;

}  // namespace

Task<Result<UdpAttemptReply>> Resolver::udp_pass(std::string_view query, std::uint16_t id,
                                                 bool probing) {
  const std::size_t count = addresses_.size();
  std::int64_t now = monotonic_ms();
  const auto passed_over = [this, probing](std::size_t index) {
    return (!probing && skipped(index)) || set_aside(index);
  };
  const auto usable = [&passed_over](std::size_t index) { return !passed_over(index); };
  const std::vector<std::size_t> order = attempt_order(timing_, next_index_, now, usable);
  const std::size_t max_attempts = order.size() * (static_cast<std::size_t>(retries_) + 1);
  std::vector<std::uint8_t> refused(count, 0);  // answered 2 or 5 in this lookup
  std::vector<std::uint8_t> closed(count, 0);   // its port was closed in this lookup
  std::vector<std::uint32_t> rounds(count, 0);  // attempts sent to each server
  std::optional<UdpAttemptReply> fallback;
  UdpAttempts attempts(*loop_, query, id, counters_);

  std::size_t cursor = 0;  // the place in order of the next server to ask
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t waiting_on = kNone;  // the server whose attempt is within its RTO
  std::int64_t attempt_deadline = 0;
  std::size_t regular_sent = 0;          // attempts, not counting re-sends
  std::int64_t last_attempt = now;       // when the last attempt left
  std::int64_t last_send = now;          // when the last datagram left, re-sends included
  std::size_t last_server = kNone;       // where it went
  std::size_t refusals = 0;  // datagrams met by a closed port
  const auto may_resend_to = [&](std::size_t index) {
    return index != kNone && rounds[index] != 0 && refused[index] == 0 && closed[index] == 0 &&
           !passed_over(index);
  };
  // The server last asked, else the first in order that may have a copy.
  const auto resend_target = [&](std::size_t preferred) {
    if (may_resend_to(preferred)) return preferred;
    for (const std::size_t index : order) {
      if (may_resend_to(index)) return index;
    }
    return kNone;
  };
  for (;;) {
    if (waiting_on == kNone) {
      std::size_t next = kNone;
      if (regular_sent < max_attempts) {
        for (std::size_t k = 0; k < order.size(); ++k) {
          const std::size_t index = order[(cursor + k) % order.size()];
          if (refused[index] != 0 || passed_over(index)) continue;
          next = index;
          cursor = (cursor + k + 1) % order.size();
          break;
        }
      }
      if (next != kNone) {
        const Status sent = attempts.send(next, addresses_[next], now);
        if (!sent) co_return fail(sent.error());
        const std::uint32_t doubled =
            timing_[next].rto_ms() << std::min<std::uint32_t>(rounds[next], 16);
        ++rounds[next];
        ++regular_sent;
        waiting_on = next;
        attempt_deadline = now + std::min<std::uint32_t>(doubled, timeout_ms_);
        last_attempt = now;
        last_send = now;
        last_server = next;
      } else if (attempts.sent() == 0 || fallback || refusals == attempts.sent()) {
        break;  // nobody to ask, every server that answers refused, or no port open
      }
    }
    // Without an attempt within its RTO, only late replies are awaited.
    const std::int64_t final_deadline = last_attempt + timeout_ms_;
    if (waiting_on == kNone && now >= final_deadline) break;
    if (now - last_send >= kResendWhileWaitingMs) {
      // A recursive resolver still looking the name up may never answer a
      // request it has held too long (Unbound drops its reply to one older
      // than 1.9 s), so a younger copy of the question waits beside the old
      // ones. Not an attempt: the schedule and the RTOs stay as they are.
      const std::size_t target = resend_target(waiting_on != kNone ? waiting_on : last_server);
      if (target != kNone) {
        const Status sent = attempts.send(target, addresses_[target], now);
        if (!sent) co_return fail(sent.error());
        last_server = target;
      }
      last_send = now;
    }
    std::int64_t wait_until = waiting_on != kNone ? attempt_deadline : final_deadline;
    wait_until = std::min(wait_until, last_send + kResendWhileWaitingMs);
    if (health_) wait_until = std::min(wait_until, now + kMarkPollMs);
    const bool woken = co_await attempts.readable(wait_until);
    now = monotonic_ms();
    if (woken) {
      for (;;) {
        auto reply = attempts.take_reply();
        if (!reply) co_return fail(reply.error());
        if (!*reply) break;
        UdpAttemptReply& got = **reply;
        timing_[got.server].note_reply(now - got.sent_ms, now);
        if (counters_ != nullptr) {
          if (ServerCounters* server = counters_->server(got.server)) {
            server->query_time.record(static_cast<std::uint64_t>(
                std::max<std::int64_t>(now - got.sent_ms, 0) * 1000));
          }
        }
        if (got.rcode == kRcodeServerFailure || got.rcode == kRcodeRefused) {
          count_query(got.server, QueryOutcome::ServerFailure);
          if (log_enabled(Severity::Debug)) {
            log_message(Severity::Debug,
                        cat("dns: ", names_[got.server], " returned rcode=",
                            static_cast<unsigned>(got.rcode), ", trying next server"));
          }
          refused[got.server] = 1;
          if (got.server == waiting_on) waiting_on = kNone;  // ask the next one now
          fallback = std::move(got);  // the last such response wins
          continue;
        }
        next_index_ = got.server + 1 == count ? 0 : got.server + 1;
        // The outage is over for this resolver: what it remembered of it goes.
        if (probing) cache_.drop_timeouts();
        co_return std::move(got);
      }
      for (const std::size_t server : attempts.take_refusals()) {
        // A closed port: a failure now rather than at the end of the RTO.
        timing_[server].note_timeout(now);
        count_query(server, QueryOutcome::Unreachable);
        closed[server] = 1;
        ++refusals;
        if (server == waiting_on) waiting_on = kNone;
      }
    }
    if (waiting_on != kNone) {
      if (now >= attempt_deadline) {
        timing_[waiting_on].note_timeout(now);
        count_query(waiting_on, QueryOutcome::Timeout);
        waiting_on = kNone;
      } else if (passed_over(waiting_on)) {
        waiting_on = kNone;  // the monitor has just marked it down
      }
    }
  }
  if (fallback) co_return std::move(*fallback);
  co_return fail(ErrorCode::DnsTimeout);
}

// Starts after the server whose answer was truncated and never moves the
// next index.
Task<Result<ParsedResponse>> Resolver::tcp_retry(std::string_view name, std::string_view query,
                                                 std::uint16_t id, std::size_t first_server,
                                                 std::size_t& answered_by) {
  if (log_enabled(Severity::Debug)) {
    log_message(Severity::Debug, cat("dns: ", name, " truncated over udp, retrying over tcp"));
  }
  const std::size_t count = addresses_.size();
  ErrorCode last_error = ErrorCode::DnsTimeout;  // when every server is skipped
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t index = (first_server + j) % count;
    if (skipped(index) || set_aside(index)) continue;
    const auto reply = co_await tcp_exchange(*loop_, addresses_[index], query, timeout_ms_);
    if (!reply) {
      last_error = reply.error();
      count_tcp(index, last_error == ErrorCode::DnsTimeout ? TcpAttemptOutcome::Timeout
                                                           : TcpAttemptOutcome::Failed);
      continue;
    }
    auto decoded = decode_response(as_bytes(*reply));
    if (!decoded) {
      if (log_enabled(Severity::Debug)) {
        log_message(Severity::Debug, cat("dns: tcp reply for ", name, " unparseable err=error.",
                                         error_name(decoded.error())));
      }
      last_error = decoded.error();
      count_tcp(index, TcpAttemptOutcome::Malformed);
      continue;
    }
    if (decoded->id != id || !reply_matches(as_bytes(query), as_bytes(*reply))) {
      last_error = ErrorCode::IdMismatch;
      count_tcp(index, TcpAttemptOutcome::Mismatch);
      continue;
    }
    count_tcp(index, TcpAttemptOutcome::Answered);
    answered_by = index;
    co_return std::move(*decoded);
  }
  if (log_enabled(Severity::Warning) && tcp_failure_warnings_.admit(monotonic_ms())) {
    log_message(Severity::Warning,
                cat("dns: tcp retry for ", name, " failed err=error.", error_name(last_error),
                    ", truncated answer not used", tcp_failure_warnings_.suffix()));
  }
  co_return fail(ErrorCode::DnsTransient);
}

Result<Answer> Resolver::conclude(std::string_view name, std::uint8_t type,
                                  ParsedResponse& response, std::size_t server) {
  note_recursion(server, response.recursion_available);
  if (is_referral(response)) {
    // A server that does not recurse, for a name outside its zones: no
    // answer, so no "no record" either. Not cached: it says nothing of the
    // name.
    if (log_enabled(Severity::Warning) && referral_warnings_.admit(monotonic_ms())) {
      log_message(Severity::Warning,
                  cat("dns: ", name, " got a referral from ", names_[server],
                      ", not an answer: it does not recurse", referral_warnings_.suffix()));
    }
    count_query(server, QueryOutcome::ServerFailure);
    return fail(ErrorCode::DnsTransient);
  }
  // A code 2 or 5 that ends the lookup was counted when it arrived.
  if (response.rcode == kRcodeNoError) {
    count_query(server, response.records.empty() ? QueryOutcome::NoData : QueryOutcome::Answer);
  } else if (response.rcode == kRcodeNameError) {
    count_query(server, QueryOutcome::NameError);
  } else if (response.rcode != kRcodeServerFailure && response.rcode != kRcodeRefused) {
    count_query(server, QueryOutcome::ServerFailure);
  }
  if (response.rcode == kRcodeNoError) {
    keep_answer_chain(response.records, name);
    RecordList records(std::move(response.records));
    cache_.store_positive(name, type, records);
    count_cache_level();
    return Answer{std::move(records)};
  }
  if (response.rcode == kRcodeNameError) {
    cache_.store_negative(name, type, NegativeKind::NameError);
    count_cache_level();
    return fail(ErrorCode::DnsNameError);
  }
  if (log_enabled(Severity::Warning)) {
    log_message(Severity::Warning, cat("dns: ", name, " refused, rcode=",
                                       rcode_name(response.rcode), " from all nameservers"));
  }
  cache_.store_negative(name, type, NegativeKind::ServerFailure);
  count_cache_level();
  return fail(ErrorCode::DnsServerFailure);
}

std::unexpected<ErrorCode> Resolver::report_failure(std::string_view name, std::uint8_t type,
                                                    ErrorCode error, std::int64_t start_ns) {
  if (log_enabled(Severity::Warning)) {
    const std::int64_t elapsed_ms =
        std::max<std::int64_t>(wall_clock_ns() - start_ns, 0) / 1'000'000;
    log_message(Severity::Warning, cat("dns: query ", name, " failed err=error.", error_name(error),
                                       " elapsed=", elapsed_ms, "ms"));
  }
  if (error == ErrorCode::DnsTimeout) {
    cache_.store_negative(name, type, NegativeKind::Timeout);
    count_cache_level();
  }
  return fail(error);
}

void Resolver::count_cache_level() noexcept {
  if (counters_ == nullptr) return;
  counters_->cache.entries.set(cache_.size());
  counters_->cache.bytes.set(cache_.bytes());
}

void Resolver::note_recursion(std::size_t server, bool available) {
  if (server >= not_recursing_.size()) return;
  if (available) {
    not_recursing_[server] = 0;
    return;
  }
  no_recursion_ms_[server] = std::max<std::int64_t>(monotonic_ms(), 1);
  if (not_recursing_[server] != 0) return;
  not_recursing_[server] = 1;
  if (log_enabled(Severity::Warning)) {
    log_message(Severity::Warning, cat("dns: nameserver ", names_[server],
                                       " answers without recursion: lookups outside its own "
                                       "zones fail"));
  }
  if (observer_ != nullptr) {
    observer_->warning(cat("nameserver ", names_[server],
                           " answers without recursion: lookups outside its own zones fail"));
  }
}

bool Resolver::not_recursive(std::size_t index) const noexcept {
  if (health_ != nullptr) {
    const Recursion said = health_->recursion(index);
    if (said != Recursion::Unknown) return said == Recursion::Unavailable;
  }
  return not_recursing_[index] != 0 &&
         monotonic_ms() - no_recursion_ms_[index] < kRecursionRecheckMs;
}

bool Resolver::set_aside(std::size_t index) noexcept {
  if (!not_recursive(index)) return false;
  for (std::size_t i = 0; i < addresses_.size(); ++i) {
    if (i != index && !skipped(i) && !not_recursive(i)) return true;
  }
  return false;
}

void Resolver::note_recoveries() noexcept {
  if (health_ == nullptr) return;
  const std::uint32_t recoveries = health_->recoveries();
  if (recoveries == seen_recoveries_) return;
  seen_recoveries_ = recoveries;
  cache_.drop_timeouts();
}

bool Resolver::skipped(std::size_t index) noexcept {
  if (health_ == nullptr) return false;
  if (health_->is_up(index)) {
    seen_down_ms_[index] = 0;
    return false;
  }
  if (index >= health_->server_count()) return true;  // never monitored
  if (seen_down_ms_[index] == 0) seen_down_ms_[index] = std::max<std::int64_t>(monotonic_ms(), 1);
  // Heard from after it was seen down, and no time-out since: up for us.
  const ServerTiming& timing = timing_[index];
  return !(timing.last_reply_ms() > seen_down_ms_[index] && timing.failures() == 0);
}

bool Resolver::any_server_up() noexcept {
  for (std::size_t i = 0; i < addresses_.size(); ++i) {
    if (!skipped(i)) {
      all_down_since_ms_ = 0;
      return true;
    }
  }
  return false;
}

// The first lookup that finds every server down starts the clock, so that
// an outage costs no traffic in its first interval; after it, one lookup
// per interval goes out.
bool Resolver::probe_due(std::int64_t now_ms) noexcept {
  if (all_down_since_ms_ == 0) {
    all_down_since_ms_ = std::max<std::int64_t>(now_ms, 1);
    last_probe_ms_ = all_down_since_ms_;
  }
  if (now_ms - last_probe_ms_ < static_cast<std::int64_t>(all_down_probe_ms_)) return false;
  last_probe_ms_ = now_ms;
  return true;
}

std::string_view resolver_build_failure_message(ErrorCode error, ResolverBuildStep step) {
  if (error == ErrorCode::InvalidNameserver) return "DNS resolver: invalid nameserver address";
  switch (step) {
    case ResolverBuildStep::ServerAddresses:
      return "DNS resolver: failed to allocate server addresses";
    case ResolverBuildStep::NameserverList:
      return "DNS resolver: failed to allocate nameserver list";
    case ResolverBuildStep::NameserverCopy: return "DNS resolver: failed to copy nameserver";
  }
  return "DNS resolver: failed to allocate server addresses";
}

ThreadResolver::ThreadResolver(ResolverConfig config) : config_(std::move(config)) {}

Result<std::shared_ptr<Resolver>> ThreadResolver::get() {
  if (!resolver_) {
    auto built = Resolver::build(config_, &failed_step_);
    if (!built) return fail(built.error());
    try {
      resolver_ = std::make_shared<Resolver>(std::move(*built));
    } catch (const std::bad_alloc&) {
      return fail(ErrorCode::OutOfMemory);
    }
  }
  return resolver_;
}

}  // namespace tessvane
