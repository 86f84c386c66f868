#pragma once
// The facts of one message that the SPF verdict depends on, as derived from
// what the codec stored, and the verdict reached from them: local submission,
// missing or malformed client address, an authenticated sender (with
// SkipAuthenticated), trusted relay, whitelisted client, or a check_host
// evaluation through the thread's resolver.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/task.h"
#include "config/address_list.h"
#include "dns/resolver.h"
#include "milter/message.h"
#include "spf/check_host.h"
#include "spf/spf_result.h"

namespace tessvane {

inline constexpr std::string_view kUnknownHelo = "unknown";
inline constexpr std::string_view kNoQueueId = "-";

// Views into the message (or constants); valid as long as the view is.
struct MessageFacts {
  // The client-address macro, else the connect address; absent when both are
  // empty.
  std::optional<std::string_view> client;
  // The stored sender ("<>" when none) without one leading '<' and then one
  // trailing '>'.
  std::string_view sender;
  // The stored HELO name, empty when it was sent empty; absent when none was
  // stored.
  std::optional<std::string_view> helo;
  std::string_view queue_id;
  // After the sender's last '@'; the whole sender without one.
  std::string_view sender_domain;
  char family = 'U';
  // The MTA sent {auth_type} or {auth_authen} for this message: the SMTP
  // session authenticated.
  bool authenticated = false;

  std::string_view helo_or_unknown() const noexcept { return helo ? *helo : kUnknownHelo; }
};

MessageFacts message_facts(const MessageView& message) noexcept;

enum class VerdictCase : std::uint8_t {
  LocalSubmission,
  MissingAddress,
  MalformedAddress,
  TrustedRelay,
  Whitelisted,
  Evaluated,
  // Last, so that the numbers of the cases above stay as they were; it is
  // decided right after the client address is found valid.
  Authenticated,
};

// The case's name in events: "local_submission", "missing_address",
// "malformed_address", "trusted_relay", "whitelisted", "evaluated".
std::string_view verdict_case_name(VerdictCase kind) noexcept;

struct Verdict {
  VerdictCase kind = VerdictCase::Evaluated;
  SpfResult result = SpfResult::None;
  std::string_view reason;  // static text, may be empty
  std::string_view domain;  // a view of the facts' texts
  // With CheckHelo, in the evaluated case when the sender names a domain: the
  // HELO identity's own result (RFC 7208 2.3); its domain is the HELO name.
  std::optional<SpfVerdict> helo = std::nullopt;
};

// The limits of the evaluation (MaxVoidLookups, MaxEvaluationMs).
struct VerdictLimits {
  std::uint64_t max_void_lookups = 2;
  std::int64_t max_evaluation_ms = 20000;
};

// The optional rules of the verdict.
struct VerdictOptions {
  // SkipAuthenticated: mail of an authenticated session is not evaluated.
  bool skip_authenticated = false;
  // CheckHelo: the HELO identity is evaluated too, beside the sender's.
  bool check_helo = false;
};

// The first case that applies: local submission, missing or malformed
// address, authenticated (only with options.skip_authenticated), trusted
// relay, whitelisted, evaluated. The lists may be null
// (no file) and are consulted before the task first waits, never after. An
// evaluation uses the worker's resolver, building it when needed; a failed
// build is logged with its fixed message and gives temperror. With
// options.check_helo both identities are evaluated at once on the loop,
// within one time budget; a HELO name that is not a domain name (an address
// literal, a single label, "unknown") gives none without a lookup. The
// facts' texts and the resolver holder must outlive the task.
Task<Verdict> reach_verdict(const MessageFacts& facts, const AddressList* trusted_relays,
                            const AddressList* whitelist, VerdictLimits limits,
                            ThreadResolver& resolver, VerdictOptions options = {});

// The domain check_host is asked about: the sender domain when the sender is
// non-empty and holds an '@', otherwise the HELO name or "unknown".
std::string_view evaluated_domain(const MessageFacts& facts) noexcept;

// Whether a HELO name is a domain name check_host can be asked about: at
// least two labels of letters, digits, '-' and '_', at most 63 bytes each
// and 253 in all (one trailing dot allowed), and no address.
bool is_helo_domain(std::string_view helo) noexcept;

}  // namespace tessvane
