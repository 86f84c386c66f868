#pragma once
// The Received-SPF trace field (RFC 7208 9.1) written for one SPF result, an
// alternative to the Authentication-Results field for readers that look for
// this one. One field per result: a second identity checked gets a field of
// its own.
//
// The value is the result word, a comment "<receiver>: <explanation>", and
// the key-value pairs client-ip (when the client address is known),
// envelope-from, helo, receiver, identity and, for temperror and permerror,
// problem, separated by "; ". Values are RFC 5322 dot-atoms or quoted
// strings; the comment is escaped as in the Authentication-Results field and
// may be folded between its words. Folded at 78 columns by HeaderFolder. The
// builder may throw std::bad_alloc.

#include <optional>
#include <string>
#include <string_view>

#include "spf/spf_result.h"

namespace tessvane {

inline constexpr std::string_view kReceivedSpfName = "Received-SPF";

// The identities of RFC 7208 9.1's identity key.
inline constexpr std::string_view kMailFromIdentity = "mailfrom";
inline constexpr std::string_view kHeloIdentity = "helo";

// Views, valid for the call.
struct ReceivedSpfInput {
  SpfResult result = SpfResult::None;
  // Why the result is what it is without an evaluation, or the error of a
  // temperror or permerror; empty for an evaluated result without error.
  std::string_view reason;
  // The domain the result is about; empty when there was none to evaluate.
  std::string_view domain;
  std::optional<std::string_view> client_ip;
  // The envelope sender without angle brackets; empty for the null sender.
  std::string_view envelope_from;
  std::string_view helo;
  std::string_view receiver;
  std::string_view identity = kMailFromIdentity;
};

// The comment without its parentheses and before escaping: "<receiver>: "
// and the reason, or when there is none a sentence that says what the result
// means for the domain and the client address.
std::string received_spf_comment(const ReceivedSpfInput& input);

// Appends a value as an RFC 5322 dot-atom when it is one (non-empty, atext
// runs joined by single full stops), otherwise as a quoted string with '\'
// and '"' escaped and every byte that is not printable ASCII written as '?'.
void append_dot_atom_or_quoted(std::string& out, std::string_view value);

// The folded header value, lines joined by CR LF TAB. Values are cut at
// kMaxPropertyValueBytes, as in the Authentication-Results field.
std::string received_spf_value(const ReceivedSpfInput& input);

}  // namespace tessvane
