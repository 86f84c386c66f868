#include "policy/evaluate_message.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "config/list_holder.h"
#include "log/fixed_line.h"
#include "log/logger.h"
#include "config/settings.h"
#include "policy/auth_results.h"
#include "policy/forged_headers.h"
#include "policy/publisher.h"
#include "policy/resolver_setup.h"
#include "policy/verdict.h"
#include "spf/check_host.h"

namespace tessvane {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// The method this system reports, by which a forged header is known.
constexpr std::string_view kSpfMethodName = "spf";

// The start of every verdict line: "id=... peer=name[address] client=... from=...".
void line_head(FixedLine& line, const MessageFacts& facts, const PeerIdentity& peer,
               std::string_view client) noexcept {
  line << "id=";
  line.sanitized(facts.queue_id) << " peer=";
  line.sanitized(peer.name) << "[";
  line.sanitized(peer.address) << "] client=";
  line.sanitized(client) << " from=";
  line.sanitized(facts.sender);
}

// Floor division, so that a clock step backwards still gives whole ms.
std::int64_t elapsed_ms(std::int64_t start_ns) noexcept {
  const std::int64_t ns = wall_clock_ns() - start_ns;
  return ns >= 0 ? ns / kNsPerMs : -((-ns + kNsPerMs - 1) / kNsPerMs);
}

// Built in fixed buffers of one log line: the line of every message costs no
// allocation.
void log_verdict(const MessageFacts& facts, const PeerIdentity& peer, const Verdict& verdict,
                 std::int64_t start_ns) noexcept {
  if (!log_enabled(Severity::Info)) return;
  const std::string_view result = spf_result_name(verdict.result);
  const std::int64_t elapsed = elapsed_ms(start_ns);
  const std::string_view client = facts.client ? *facts.client : std::string_view{};
  FixedLine line;
  line_head(line, facts, peer, client);
  switch (verdict.kind) {
    case VerdictCase::TrustedRelay: line << " result=none reason=trusted-relay"; break;
    case VerdictCase::Whitelisted: line << " result=pass (whitelisted)"; break;
    case VerdictCase::Evaluated: line << " result=" << result; break;
    default: line << " result=" << result << " reason=" << verdict.reason; break;
  }
  line << " elapsed=";
  line.signed_number(elapsed) << "ms";
  log_message(Severity::Info, line.text());
  if (verdict.kind == VerdictCase::Evaluated && !verdict.reason.empty()) {
    FixedLine reason;
    reason << "id=";
    reason.sanitized(facts.queue_id) << " domain=";
    reason.sanitized(verdict.domain) << " result=" << result << " reason=" << verdict.reason;
    log_message(Severity::Info, reason.text());
  }
}

void publish_verdict(Publisher& publisher, const MessageFacts& facts,
                     const Verdict& verdict) noexcept {
  if (verdict.kind == VerdictCase::TrustedRelay || verdict.kind == VerdictCase::Whitelisted) {
    return;
  }
  publish_result(publisher, facts.client ? *facts.client : std::string_view{},
                 facts.helo_or_unknown(), facts.sender, spf_result_name(verdict.result),
                 verdict.domain);
}

HeaderInsertion verdict_header(const Settings& config, const MessageFacts& facts,
                               const Verdict& verdict) {
  std::string_view comment = verdict.reason;
  std::optional<std::string_view> client = facts.client;
  switch (verdict.kind) {
    case VerdictCase::LocalSubmission:
    case VerdictCase::MissingAddress:
    case VerdictCase::MalformedAddress: client.reset(); break;
    case VerdictCase::Evaluated: comment = {}; break;
    default: break;
  }
  return HeaderInsertion{
      0, std::string(kAuthenticationResultsName),
      authentication_results_value(config.authserv_id, spf_result_name(verdict.result), comment,
                                   verdict.domain, facts.helo_or_unknown(), client),
      kSpfMethodName};
}

static_assert(static_cast<std::size_t>(VerdictCase::Evaluated) < kVerdictCaseSlots);
static_assert(static_cast<std::size_t>(SpfResult::Permerror) < kResultSlots);

// The processing limit an evaluation ended on, known by its reason: the
// verdict carries the reason text that classify_outcome gives the error.
std::optional<EvaluationLimit> limit_hit(const Verdict& verdict) noexcept {
  if (verdict.kind != VerdictCase::Evaluated || verdict.reason.empty()) return std::nullopt;
  constexpr std::pair<ErrorCode, EvaluationLimit> kLimits[] = {
      {ErrorCode::TermLimitExceeded, EvaluationLimit::Terms},
      {ErrorCode::MechanismRecordLimitExceeded, EvaluationLimit::MechanismRecords},
      {ErrorCode::VoidLookupLimitExceeded, EvaluationLimit::VoidLookups},
      {ErrorCode::Timeout, EvaluationLimit::TimeBudget},
  };
  for (const auto& [error, limit] : kLimits) {
    if (classify_outcome(SpfOutcome::failed(error)).reason == verdict.reason) return limit;
  }
  return std::nullopt;
}

void count_verdict(MessageCounters& counters, const Verdict& verdict) noexcept {
  counters.by_case[static_cast<std::size_t>(verdict.kind)].add();
  counters.by_result[static_cast<std::size_t>(verdict.result)].add();
  if (auto limit = limit_hit(verdict)) counters.limit_hit(*limit).add();
}

Task<MessageAnswer> answer_message(MessageView message, ThreadResolver& resolver,
                                   Publisher& publisher, MessageCounters& counters,
                                   std::int64_t start_ns) {
  const Settings& config = settings();
  const AddressList* trusted_relays = trusted_relays_holder().current();
  const AddressList* whitelist = whitelist_holder().current();
  MessageAnswer answer;
  std::size_t forged = 0;
  answer.deletions = forged_auth_results(message, config.authserv_id, kSpfMethodName,
                                         config.strip_auth_results, &forged);
  counters.forged_removed.add(answer.deletions.size());
  counters.forged_kept.add(forged - std::min(forged, answer.deletions.size()));
  const MessageFacts facts = message_facts(message);
  const Verdict verdict =
      co_await reach_verdict(facts, trusted_relays, whitelist,
                             {config.max_void_lookups, config.max_evaluation_ms}, resolver);
  count_verdict(counters, verdict);
  log_verdict(facts, message.peer, verdict, start_ns);
  publish_verdict(publisher, facts, verdict);
  answer.insertions.push_back(verdict_header(config, facts, verdict));
  co_return answer;
}

Task<MessageAnswer> evaluate(MessageView message, ThreadResolver& resolver, Publisher& publisher,
                             MessageCounters& counters) {
  const std::int64_t start_ns = wall_clock_ns();
  try {
    MessageAnswer answer =
        co_await answer_message(message, resolver, publisher, counters, start_ns);
    co_return answer;
  } catch (const std::bad_alloc&) {
    // A log line or the header could not be built; the message cannot be
    // vouched for.
    co_return MessageAnswer{MessageResponse::TempFail, {}, {}};
  }
}

}  // namespace

MessageEvaluator::MessageEvaluator(sys::IoLoop& loop, MessageCounters& counters) noexcept
    : loop_(loop), counters_(counters), publisher_(open_publisher()) {
  publisher_.published = &counters_.events_published;
  publisher_.dropped = &counters_.events_dropped;
}

ThreadResolver& MessageEvaluator::resolver() {
  if (!resolver_) {
    ResolverConfig config = resolver_config(settings(), &loop_);
    config.counters = &counters_.dns;
    resolver_.emplace(std::move(config));
  }
  return *resolver_;
}

Task<MessageAnswer> MessageEvaluator::end_of_message(MessageView message) {
  return evaluate(message, resolver(), publisher_, counters_);
}

void MessageEvaluator::reload() noexcept {
  resolver_.reset();
  if (log_enabled(Severity::Debug)) log_message(Severity::Debug, "worker: config reload acknowledged");
}

MessagePolicyFactory message_evaluator_factory() {
  return [](sys::IoLoop& loop, MessageCounters& counters) -> std::unique_ptr<MessagePolicy> {
    return std::make_unique<MessageEvaluator>(loop, counters);
  };
}

}  // namespace tessvane
