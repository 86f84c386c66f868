#include "policy/verdict.h"

#include <new>
#include <string>
#include <utility>

#include "base/task_join.h"

#include "config/settings.h"
#include "base/text.h"
#include "log/logger.h"
#include "net/address.h"
#include "spf/check_host.h"
#include "spf/evaluation.h"

namespace tessvane {
namespace {

constexpr std::string_view kNullSender = "<>";
constexpr std::string_view kLocalSubmission = "no client IP: local submission";
constexpr std::string_view kBadAddress = "client IP address missing or malformed";
constexpr std::string_view kTrustedRelay = "trusted relay; not evaluated";
constexpr std::string_view kWhitelisted = "client is whitelisted";
constexpr std::string_view kAuthenticated = "authenticated sender; not evaluated";

std::string_view bare_sender(std::string_view stored) noexcept {
  std::string_view sender = stored.empty() ? kNullSender : stored;
  if (sender.starts_with('<')) sender.remove_prefix(1);
  if (sender.ends_with('>')) sender.remove_suffix(1);
  return sender;
}

bool is_address(std::string_view text) noexcept {
  return parse_ip4(text).has_value() || parse_ip6(text).has_value();
}

// The worker's resolver, built if needed; a failed build is logged with its
// fixed message and given back as the error check_host would give.
Result<std::shared_ptr<Resolver>> evaluation_resolver(ThreadResolver& holder) noexcept {
  Result<std::shared_ptr<Resolver>> resolver = holder.get();
  if (resolver) return resolver;
  if (log_enabled(Severity::Err)) {
    log_message(Severity::Err,
                resolver_build_failure_message(resolver.error(), holder.failed_step()));
  }
  // An unusable nameserver makes every lookup fail: a DNS failure of this
  // receiver, not lack of memory.
  if (resolver.error() == ErrorCode::InvalidNameserver) return fail(ErrorCode::DnsTransient);
  return fail(resolver.error());
}

// The request, limits and resolver live in this frame for the whole
// evaluation; the resolver reference keeps an old resolver alive across a
// reload until the evaluation ends.
Task<SpfOutcome> run_check_host(const MessageFacts& facts, std::string_view domain,
                                std::string_view sender, VerdictLimits limits,
                                std::int64_t start_ms, ThreadResolver& holder) {
  const std::string_view client = *facts.client;
  const UnmappedAddress unmapped = unmap_ipv4_mapped(client);
  const bool mapped = client.find(':') != std::string_view::npos && unmapped.was_mapped();
  SpfRequest request;
  request.client_ip = mapped ? unmapped.text() : client;
  request.client_is_ipv6 = !mapped && client.find(':') != std::string_view::npos;
  request.sender = sender;
  request.helo = facts.helo_or_unknown();
  EvalLimits eval_limits =
      start_eval_limits(limits.max_void_lookups, limits.max_evaluation_ms, start_ms);
  Result<std::shared_ptr<Resolver>> resolver = evaluation_resolver(holder);
  if (!resolver) co_return SpfOutcome::failed(resolver.error());
  const std::shared_ptr<Resolver> held = std::move(*resolver);
  EvalContext context{*held, request, eval_limits};
  const SpfOutcome outcome = co_await check_host_async(context, domain, false);
  co_return outcome;
}

// The MAIL FROM identity is the sender's own, not the HELO name.
bool sender_names_domain(const MessageFacts& facts) noexcept {
  return !facts.sender.empty() && facts.sender != kNullSender &&
         facts.sender.find('@') != std::string_view::npos;
}

// One identity: none for an empty domain, else check_host's classified
// outcome.
Task<SpfVerdict> evaluate_identity(const MessageFacts& facts, std::string_view domain,
                                   std::string_view sender, VerdictLimits limits,
                                   std::int64_t start_ms, ThreadResolver& holder) {
  if (domain.empty()) co_return SpfVerdict{SpfResult::None, {}};
  const SpfOutcome outcome =
      co_await run_check_host(facts, domain, sender, limits, start_ms, holder);
  co_return classify_outcome(outcome);
}

// RFC 7208 2.3: the HELO name is both the domain and the sender, whose
// missing local-part is "postmaster" (4.3), so that %{s} expands to
// postmaster@<HELO name>. The sender lives in this frame for the whole
// evaluation.
Task<SpfVerdict> evaluate_helo(const MessageFacts& facts, VerdictLimits limits,
                               std::int64_t start_ms, ThreadResolver& holder) {
  const std::string_view helo = facts.helo_or_unknown();
  if (!is_helo_domain(helo)) co_return SpfVerdict{SpfResult::None, {}};
  const std::string sender = cat("postmaster@", helo);
  const SpfVerdict verdict =
      co_await evaluate_identity(facts, helo, sender, limits, start_ms, holder);
  co_return verdict;
}

Task<Verdict> evaluate(const MessageFacts& facts, VerdictLimits limits, ThreadResolver& holder,
                       bool check_helo) {
  const std::string_view domain = evaluated_domain(facts);
  const std::string_view verdict_domain = domain.empty() ? facts.sender_domain : domain;
  // One start for both identities: they share the time budget.
  const std::int64_t start_ms = budget_clock_ms();
  if (!check_helo || !sender_names_domain(facts)) {
    const SpfVerdict mail_from =
        co_await evaluate_identity(facts, domain, facts.sender, limits, start_ms, holder);
    co_return Verdict{VerdictCase::Evaluated, mail_from.result, mail_from.reason, verdict_domain};
  }
  const std::pair<SpfVerdict, SpfVerdict> results =
      co_await both(evaluate_identity(facts, domain, facts.sender, limits, start_ms, holder),
                    evaluate_helo(facts, limits, start_ms, holder));
  Verdict verdict{VerdictCase::Evaluated, results.first.result, results.first.reason,
                  verdict_domain};
  verdict.helo = results.second;
  co_return verdict;
}

}  // namespace

std::string_view verdict_case_name(VerdictCase kind) noexcept {
  switch (kind) {
    case VerdictCase::LocalSubmission: return "local_submission";
    case VerdictCase::MissingAddress: return "missing_address";
    case VerdictCase::MalformedAddress: return "malformed_address";
    case VerdictCase::TrustedRelay: return "trusted_relay";
    case VerdictCase::Whitelisted: return "whitelisted";
    case VerdictCase::Evaluated: return "evaluated";
    case VerdictCase::Authenticated: return "authenticated";
  }
  return "evaluated";
}

MessageFacts message_facts(const MessageView& message) noexcept {
  MessageFacts facts;
  if (!message.client_macro.empty()) {
    facts.client = message.client_macro;
  } else if (!message.connect_address.empty()) {
    facts.client = message.connect_address;
  }
  facts.sender = bare_sender(message.sender);
  facts.helo = message.helo;
  facts.queue_id = message.queue_id.empty() ? kNoQueueId : message.queue_id;
  const std::size_t at = facts.sender.rfind('@');
  facts.sender_domain = at == std::string_view::npos ? facts.sender : facts.sender.substr(at + 1);
  facts.family = message.connect_family;
  facts.authenticated = !message.auth_type.empty() || !message.auth_authen.empty();
  return facts;
}

std::string_view evaluated_domain(const MessageFacts& facts) noexcept {
  return sender_names_domain(facts) ? facts.sender_domain : facts.helo_or_unknown();
}

bool is_helo_domain(std::string_view helo) noexcept {
  constexpr std::size_t kMaxName = 253;
  constexpr std::size_t kMaxLabel = 63;
  if (helo.ends_with('.')) helo.remove_suffix(1);
  if (helo.empty() || helo.size() > kMaxName || is_address(helo)) return false;
  if (helo.find('.') == std::string_view::npos) return false;
  std::size_t label = 0;
  for (const char c : helo) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_') return false;
    if (++label > kMaxLabel) return false;
  }
  return label > 0;
}

Task<Verdict> reach_verdict(const MessageFacts& facts, const AddressList* trusted_relays,
                            const AddressList* whitelist, VerdictLimits limits,
                            ThreadResolver& resolver, VerdictOptions options) {
  const std::string_view domain = facts.sender_domain;
  if (!facts.client) {
    // Only a TCP connection can be expected to name its client.
    if (facts.family == '4' || facts.family == '6') {
      co_return Verdict{VerdictCase::MissingAddress, SpfResult::Permerror, kBadAddress, domain};
    }
    co_return Verdict{VerdictCase::LocalSubmission, SpfResult::None, kLocalSubmission, domain};
  }
  if (!is_address(*facts.client)) {
    co_return Verdict{VerdictCase::MalformedAddress, SpfResult::Permerror, kBadAddress, domain};
  }
  // Before the lists: a user of this site submitting through a whitelisted
  // or relaying host is still the user, and their mail is not to be credited
  // with a pass.
  if (options.skip_authenticated && facts.authenticated) {
    co_return Verdict{VerdictCase::Authenticated, SpfResult::None, kAuthenticated, domain};
  }
  if (trusted_relays != nullptr && address_list_contains(*trusted_relays, *facts.client)) {
    co_return Verdict{VerdictCase::TrustedRelay, SpfResult::None, kTrustedRelay, domain};
  }
  if (whitelist != nullptr && address_list_contains(*whitelist, *facts.client)) {
    co_return Verdict{VerdictCase::Whitelisted, SpfResult::Pass, kWhitelisted, domain};
  }
  // The lists are not touched after this point: the worker may acknowledge
  // a newer generation while the evaluation waits.
  co_return co_await evaluate(facts, limits, resolver, options.check_helo);
}

}  // namespace tessvane
