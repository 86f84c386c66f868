#pragma once
// The JSON object of a published verdict event (see publisher.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessvane {

// Appends value escaped for a JSON string: \b \t \n \f \r \" \\ for those
// bytes, \u00xx (lowercase hex) for the other bytes below 0x20, the other
// ASCII bytes (DEL included) and every well-formed UTF-8 sequence unchanged,
// and \ufffd for each byte that is no part of one, so that the text is
// always valid UTF-8 (RFC 8259 8.1).
void append_json_escaped(std::string& out, std::string_view value);
// Bytes append_json_escaped writes for value.
std::size_t json_escaped_size(std::string_view value) noexcept;

// {"client_ip":"...","helo":"...","mail_from":"...","result":"...","domain":"..."}
// with no whitespace, built in one allocation. Every value but result is
// escaped; result must be an SPF result name. May throw std::bad_alloc.
std::string event_json(std::string_view client_ip, std::string_view helo,
                       std::string_view mail_from, std::string_view result,
                       std::string_view domain);

// What a detailed event (ZmqEventDetail) adds after the five keys, in this
// order: "queue_id", "time" (RFC 3339, UTC, milliseconds), "authserv_id",
// "reason", "case", "elapsed_ms", "worker", "seq", then "helo_result" when
// there is one. The texts are borrowed; all but verdict_case are escaped.
struct EventDetail {
  std::string_view queue_id;
  std::int64_t time_ms = 0;  // wall clock, ms since the epoch
  std::string_view authserv_id;
  std::string_view reason;
  std::string_view verdict_case;  // a snake_case case name, written as it is
  std::int64_t elapsed_ms = 0;
  std::uint64_t worker = 0;
  std::uint64_t seq = 0;
  std::optional<std::string_view> helo_result;
};

// The five-key object with the detail keys before its closing brace, built in
// one allocation. May throw std::bad_alloc.
std::string event_json(std::string_view client_ip, std::string_view helo,
                       std::string_view mail_from, std::string_view result, std::string_view domain,
                       const EventDetail& detail);

// "YYYY-MM-DDThh:mm:ss.mmmZ" for ms since the epoch (none before 1970 and
// after 9999 is asked for: the year is clamped to four digits).
inline constexpr std::size_t kRfc3339MsSize = 24;
void format_rfc3339_ms(std::int64_t time_ms, char (&out)[kRfc3339MsSize]) noexcept;

}  // namespace tessvane
