#include "policy/evaluate_message.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "config/list_holder.h"
#include "log/fixed_line.h"
#include "log/logger.h"
#include "config/settings.h"
#include "policy/auth_results.h"
#include "policy/forged_headers.h"
#include "policy/publisher.h"
#include "policy/received_spf.h"
#include "policy/resolver_setup.h"
#include "policy/verdict.h"
#include "spf/check_host.h"

namespace tessvane {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// The method this system reports, by which a forged header is known.
constexpr std::string_view kSpfMethodName = "spf";
// The local-part RFC 7208 2.4 gives the MAIL FROM identity of a null sender.
constexpr std::string_view kPostmaster = "postmaster";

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
    case VerdictCase::Authenticated: line << " result=none reason=authenticated"; break;
    case VerdictCase::Whitelisted: line << " result=pass (whitelisted)"; break;
    case VerdictCase::Evaluated:
      line << " result=" << result;
      if (verdict.helo) line << " helo_result=" << spf_result_name(verdict.helo->result);
      break;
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
  if (verdict.helo && !verdict.helo->reason.empty()) {
    FixedLine reason;
    reason << "id=";
    reason.sanitized(facts.queue_id) << " domain=";
    reason.sanitized(facts.helo_or_unknown())
        << " result=" << spf_result_name(verdict.helo->result) << " reason=" << verdict.helo->reason;
    log_message(Severity::Info, reason.text());
  }
}

void publish_verdict(Publisher& publisher, const MessageFacts& facts, const Verdict& verdict,
                     std::string_view authserv_id, std::int64_t start_ns) noexcept {
  const std::string_view client = facts.client ? *facts.client : std::string_view{};
  const std::string_view result = spf_result_name(verdict.result);
  if (publisher.detail) {
    EventDetail detail;
    detail.queue_id = facts.queue_id;
    detail.time_ms = wall_clock_ms();
    detail.authserv_id = authserv_id;
    detail.reason = verdict.reason;
    detail.verdict_case = verdict_case_name(verdict.kind);
    detail.elapsed_ms = elapsed_ms(start_ns);
    if (verdict.helo) detail.helo_result = spf_result_name(verdict.helo->result);
    publish_detailed_result(publisher, client, facts.helo_or_unknown(), facts.sender, result,
                            verdict.domain, detail);
    return;
  }
  if (verdict.kind == VerdictCase::TrustedRelay || verdict.kind == VerdictCase::Whitelisted ||
      verdict.kind == VerdictCase::Authenticated) {
    return;
  }
  publish_result(publisher, client, facts.helo_or_unknown(), facts.sender, result, verdict.domain);
}

bool is_error_result(SpfResult result) noexcept {
  return result == SpfResult::Temperror || result == SpfResult::Permerror;
}

// The MAIL FROM identity the result belongs to. With a null reverse-path
// (or one without a domain) RFC 7208 2.4 makes it postmaster@<HELO name>, the
// name that was evaluated; a reader that takes the domain of smtp.mailfrom
// then gets the HELO domain, as DMARC (RFC 7489 4.1) asks for.
std::string mail_from_identity(const MessageFacts& facts, const Verdict& verdict) {
  const std::string_view helo = facts.helo_or_unknown();
  if (facts.sender.find('@') != std::string_view::npos || helo.empty()) {
    return std::string(verdict.domain);
  }
  return cat(kPostmaster, "@", helo);
}

// The comment of an evaluated result: its reason when AuthResultsReason asks
// for the reason of an error, else none (the reason goes to the log).
std::string_view evaluated_comment(const Settings& config, SpfResult result,
                                   std::string_view reason) noexcept {
  return config.auth_results_reason && is_error_result(result) ? reason : std::string_view{};
}

HeaderInsertion registered_header(const Settings& config, const MessageFacts& facts,
                                  const Verdict& verdict, std::string_view comment,
                                  std::optional<std::string_view> client) {
  const std::string mail_from = mail_from_identity(facts, verdict);
  // The HELO identity's result follows, naming smtp.helo (RFC 8601 2.7.2);
  // with a null sender the first one already covers it (no verdict.helo).
  std::vector<RegisteredSpfResult> results;
  results.push_back({spf_result_name(verdict.result), comment, kMailFromProperty, mail_from, client});
  if (verdict.helo) {
    results.push_back({spf_result_name(verdict.helo->result),
                       evaluated_comment(config, verdict.helo->result, verdict.helo->reason),
                       kHeloProperty, facts.helo_or_unknown(), client});
  }
  return HeaderInsertion{0, std::string(kAuthenticationResultsName),
                         registered_results_value(config.authserv_id, results), kSpfMethodName};
}

HeaderInsertion verdict_header(const Settings& config, const MessageFacts& facts,
                               const Verdict& verdict) {
  std::string_view comment = verdict.reason;
  std::optional<std::string_view> client = facts.client;
  switch (verdict.kind) {
    case VerdictCase::LocalSubmission:
    case VerdictCase::MissingAddress:
    case VerdictCase::MalformedAddress: client.reset(); break;
    case VerdictCase::Evaluated:
      comment = evaluated_comment(config, verdict.result, verdict.reason);
      break;
    default: break;
  }
  if (config.auth_results_properties == ResultProperties::Registered) {
    return registered_header(config, facts, verdict, comment, client);
  }
  if (verdict.helo) {
    // Two results, each naming only the identity it is about.
    std::vector<SpfResultInfo> results(2);
    results[0] = {spf_result_name(verdict.result), comment, {}};
    results[1] = {spf_result_name(verdict.helo->result),
                  evaluated_comment(config, verdict.helo->result, verdict.helo->reason), {}};
    for (SpfResultInfo& info : results) {
      if (client) info.properties.push_back({"client-ip", *client});
    }
    results[0].properties.push_back({"mailfrom", verdict.domain});
    results[1].properties.push_back({"helo", facts.helo_or_unknown()});
    return HeaderInsertion{0, std::string(kAuthenticationResultsName),
                           authentication_results_value(config.authserv_id, results),
                           kSpfMethodName};
  }
  return HeaderInsertion{
      0, std::string(kAuthenticationResultsName),
      authentication_results_value(config.authserv_id, spf_result_name(verdict.result), comment,
                                   verdict.domain, facts.helo_or_unknown(), client),
      kSpfMethodName};
}

// A field per identity checked (RFC 7208 9.1): the MAIL FROM identity's and,
// with CheckHelo, the HELO identity's. Neither for a trusted relay or an
// authenticated sender, whose messages were not checked: a trusted relay's
// own Received-SPF field, which the message keeps, is the one a reader
// should find first. Each is inserted at the top, above the one before, so
// the MAIL FROM field ends up above the HELO field.
void add_received_spf_headers(const Settings& config, const MessageFacts& facts,
                              const Verdict& verdict, std::vector<HeaderInsertion>& insertions) {
  if (!config.received_spf_header || verdict.kind == VerdictCase::TrustedRelay ||
      verdict.kind == VerdictCase::Authenticated) {
    return;
  }
  ReceivedSpfInput input;
  input.client_ip = facts.client;
  if (verdict.kind == VerdictCase::MissingAddress ||
      verdict.kind == VerdictCase::MalformedAddress) {
    input.client_ip.reset();
  }
  input.envelope_from = facts.sender;
  input.helo = facts.helo_or_unknown();
  input.receiver = config.authserv_id;
  if (verdict.helo) {
    input.result = verdict.helo->result;
    input.reason = verdict.helo->reason;
    input.domain = facts.helo_or_unknown();
    input.identity = kHeloIdentity;
    insertions.push_back(HeaderInsertion{0, std::string(kReceivedSpfName),
                                         received_spf_value(input), kSpfMethodName});
  }
  input.result = verdict.result;
  input.reason = verdict.reason;
  input.domain = verdict.domain;
  input.identity = kMailFromIdentity;
  insertions.push_back(HeaderInsertion{0, std::string(kReceivedSpfName),
                                       received_spf_value(input), kSpfMethodName});
}

static_assert(static_cast<std::size_t>(VerdictCase::Authenticated) < kVerdictCaseSlots);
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
                             {config.max_void_lookups, config.max_evaluation_ms}, resolver,
                             {config.skip_authenticated, config.check_helo});
  // A trusted relay's Received-SPF fields carry the verdict to trust there.
  if (config.strip_received_spf && verdict.kind != VerdictCase::TrustedRelay) {
    for (HeaderDeletion& deletion : arrived_received_spf(message)) {
      try {
        answer.deletions.push_back(std::move(deletion));
        counters.received_spf_removed.add();
      } catch (const std::bad_alloc&) {
        break;  // the fields not listed stay, as forged ones do
      }
    }
  }
  count_verdict(counters, verdict);
  log_verdict(facts, message.peer, verdict, start_ns);
  publish_verdict(publisher, facts, verdict, config.authserv_id, start_ns);
  // All go in at the top, each above what was inserted before it: the
  // Authentication-Results field ends up first, Received-SPF below it and
  // above the MTA's Received field, as a trace field belongs.
  add_received_spf_headers(config, facts, verdict, answer.insertions);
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

MessageEvaluator::MessageEvaluator(sys::IoLoop& loop, MessageCounters& counters,
                                   std::size_t worker_index) noexcept
    : loop_(loop), counters_(counters), publisher_(open_publisher()) {
  publisher_.worker = worker_index;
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

MessagePolicyFactory message_evaluator_factory(std::size_t worker_index) {
  return [worker_index](sys::IoLoop& loop,
                        MessageCounters& counters) -> std::unique_ptr<MessagePolicy> {
    return std::make_unique<MessageEvaluator>(loop, counters, worker_index);
  };
}

}  // namespace tessvane
