#pragma once
// The Authentication-Results header (RFC 8601) this system writes for every
// message; the milter layer carries it to the MTA as an insert-header reply.
//
// The value is "authserv-id;", a forced fold, "spf=<result>", an optional
// comment and the smtp.client-ip, smtp.mailfrom and smtp.helo properties,
// folded at 78 columns by HeaderFolder. With CheckHelo a field carries two
// results (RFC 8601 2.7.2), each after a ';' and a forced fold of its own,
// each with the properties of the identity it is about. The builders below
// may throw std::bad_alloc.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessvane {

inline constexpr std::string_view kAuthenticationResultsName = "Authentication-Results";
// Longest property value written (RFC 1035's longest domain name); a longer
// one is cut there, so that no line of the header exceeds RFC 5322's 998
// bytes even quoted with every byte escaped.
inline constexpr std::size_t kMaxPropertyValueBytes = 255;

// Appends a property value: bare when it is non-empty and made only of ASCII
// letters, digits, '-', '.', '@' and '_'; otherwise as a quoted string with
// '\' and '"' escaped and every byte that is not printable ASCII (control
// bytes, DEL, 0x80 and above) written as '?'.
void append_property_value(std::string& out, std::string_view value);

// Appends value as an RFC 5322 quoted-string: '\' and '"' escaped, every
// byte that is not printable ASCII written as '?'.
void append_quoted_string(std::string& out, std::string_view value);

// Appends comment text (without the parentheses): '(', ')' and '\' get a
// backslash, every byte that is not printable ASCII becomes '?'.
void append_comment_text(std::string& out, std::string_view comment);

// One property of a result, "smtp.<name>=<value>".
struct ResultProperty {
  std::string_view name;
  std::string_view value;
};

// One result of the field: "spf=<result>", the comment unless it is empty,
// and the properties in order.
struct SpfResultInfo {
  std::string_view result;
  std::string_view comment;
  std::vector<ResultProperty> properties;
};

// The folded header value of one or more results, lines joined by CR LF TAB:
// each result follows a forced fold, results are separated by ';'. Property
// values are cut at kMaxPropertyValueBytes.
std::string authentication_results_value(std::string_view authserv_id,
                                         std::span<const SpfResultInfo> results);

// The one result of a verdict about one identity, with the properties
// smtp.client-ip (when given), smtp.mailfrom and smtp.helo.
SpfResultInfo single_result_info(std::string_view result, std::string_view comment,
                                 std::string_view mail_from, std::string_view helo,
                                 std::optional<std::string_view> client_ip);

// The folded header value, lines joined by CR LF TAB. An empty comment is
// left out; so is the client-ip property when client_ip is absent. Property
// values are cut at kMaxPropertyValueBytes.
std::string authentication_results_value(std::string_view authserv_id, std::string_view result,
                                         std::string_view comment, std::string_view mail_from,
                                         std::string_view helo,
                                         std::optional<std::string_view> client_ip);

// The registered form (AuthResultsProperties = registered): each result names
// only the property RFC 8601 2.7.2 registers for the identity that produced
// it, smtp.mailfrom or smtp.helo, so that readers which accept registered
// properties only (IANA has no smtp.client-ip for spf) take the field whole.
// The client address goes into the result's comment, where large mailbox
// providers write it.
inline constexpr std::string_view kMailFromProperty = "mailfrom";
inline constexpr std::string_view kHeloProperty = "helo";

struct RegisteredSpfResult {
  std::string_view result;
  std::string_view comment;   // empty: none besides the client address
  std::string_view property;  // kMailFromProperty or kHeloProperty
  std::string_view identity;  // cut at kMaxPropertyValueBytes
  std::optional<std::string_view> client_ip;
};

// The comment text of a registered result: the comment and "client-ip
// <address>" joined by "; ", either left out when empty or absent.
std::string registered_comment(std::string_view comment, std::optional<std::string_view> client_ip);

// The folded header value: "authserv-id;", then each result as "spf=<result>
// (<comment>) smtp.<property>=<identity>", the results separated by ";"
// (RFC 8601 2.2), each starting on a line of its own.
std::string registered_results_value(std::string_view authserv_id,
                                     std::span<const RegisteredSpfResult> results);

}  // namespace tessvane
