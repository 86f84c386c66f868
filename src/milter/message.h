#pragma once
// The seam between the milter server and the message policy at end of
// message. The codec hands the policy a read-only MessageView of what it
// stored; the policy answers, possibly after waiting, with a MessageAnswer
// value; the milter layer (answer.h) turns that value into protocol replies.
// Nothing is queued for the message before its answer exists, so a policy
// cancelled mid-way leaves nothing behind.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessvane {

struct HeaderField {
  std::string name;
  std::string value;
  // A space followed the colon as received. With the flags this system
  // negotiates the MTA strips it, so every stored header has it set.
  bool leading_space = true;
};

// How log lines name the milter peer: the daemon-name macro or "unknown", and
// the peer label or "local".
struct PeerIdentity {
  std::string_view name;
  std::string_view address;
};

// What the codec stored for the message, as views into the connection; valid
// until the answer is sent or the message is cancelled (the connection takes
// no command of the message's meanwhile).
struct MessageView {
  // The {client_addr} macro (bare, without Sendmail's "IPv6:" tag), or empty.
  std::string_view client_macro;
  // The address of the last SMFIC_CONNECT, or empty.
  std::string_view connect_address;
  // '4', '6', 'L', or 'U' (also before the first SMFIC_CONNECT).
  char connect_family = 'U';
  // The last HELO name; absent when none was sent, empty when sent empty.
  std::optional<std::string_view> helo;
  // The first argument of SMFIC_MAIL as sent ("<user@example.org>"), or empty.
  std::string_view sender;
  // The queue id macro (i), or empty.
  std::string_view queue_id;
  // The {auth_type} and {auth_authen} macros as sent for this message, or
  // empty: Postfix and Sendmail send them with MAIL FROM only when the SMTP
  // session authenticated, so a value left from an earlier message does not
  // count.
  std::string_view auth_type;
  std::string_view auth_authen;
  PeerIdentity peer;
  // The message's headers in arrival order.
  std::span<const HeaderField> headers;
  // What the MTA granted in option negotiation.
  bool may_add_headers = false;
  bool may_change_headers = false;
};

// Deletion of occurrence k (1-based, counted among the headers of that name,
// case-insensitively) of a header.
struct HeaderDeletion {
  std::uint32_t occurrence = 0;
  std::string name;
};

// A header to insert at index (0: before every other header). Its value may
// hold folded lines joined by CR LF. An insertion is what the answer
// records: when it cannot be queued the message is deferred instead, and the
// log line names what was to be recorded (records, such as "spf").
struct HeaderInsertion {
  std::uint32_t index = 0;
  std::string name;
  std::string value;
  std::string_view records;
};

enum class MessageResponse : std::uint8_t { Accept, TempFail };

// The policy's answer: the header changes and the response, sent in this
// order: deletions as listed, insertions as listed, then the response.
struct MessageAnswer {
  MessageResponse response = MessageResponse::Accept;
  std::vector<HeaderDeletion> deletions;
  std::vector<HeaderInsertion> insertions;
};

}  // namespace tessvane
