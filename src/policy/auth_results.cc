#include "policy/auth_results.h"

#include <utility>

#include "base/text.h"
#include "policy/header_folder.h"
#include "policy/header_scan.h"

namespace tessvane {
namespace {

constexpr char kUnprintable = '?';

// Control bytes, DEL, and bytes of 0x80 and above, which would make the
// header 8-bit (RFC 5322 fields are printable ASCII).
bool is_unprintable(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte >= 0x7F;
}

bool is_bare_value_byte(char c) noexcept {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '@' || c == '_';
}

bool can_be_bare(std::string_view value) noexcept {
  if (value.empty()) return false;
  for (const char c : value) {
    if (!is_bare_value_byte(c)) return false;
  }
  return true;
}

// A value is one token that folding never breaks, so an unbounded one (a
// HELO name of thousands of bytes) would make a line longer than RFC 5322's
// 998. No domain name is longer than the bound, so a value cut there was not
// a name anyway; the log line keeps the whole (sanitized) text.
void append_property(std::string& out, std::string_view name, std::string_view value) {
  out.append(" smtp.");
  out.append(name);
  out.push_back('=');
  append_property_value(out, value.substr(0, kMaxPropertyValueBytes));
}

// One result, unfolded: the method, its comment and its properties.
std::string result_information(const SpfResultInfo& info) {
  std::string text = cat("spf=", info.result);
  if (!info.comment.empty()) {
    text.append(" (");
    append_comment_text(text, info.comment);
    text.push_back(')');
  }
  for (const ResultProperty& property : info.properties) {
    append_property(text, property.name, property.value);
  }
  return text;
}

// Cuts text into comments and tokens and folds them in. Every step moves
// forward: the byte at start is neither whitespace nor a token stopper other
// than '(', and skip_comment passes at least that '('.
void fold_tokens(HeaderFolder& folder, std::string_view text) {
  std::size_t position = 0;
  bool first = true;
  while (position < text.size()) {
    const std::size_t start = text.find_first_not_of(kAsciiWhitespace, position);
    if (start == std::string_view::npos) break;
    const std::size_t end =
        text[start] == '(' ? skip_comment(text, start) : scan_token(text, start);
    const bool spaced = start > position && !first;
    folder.append(spaced ? " " : "", text.substr(start, end - start));
    first = false;
    position = end;
  }
}

}  // namespace

void append_quoted_string(std::string& out, std::string_view value) {
  out.push_back('"');
  for (const char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(is_unprintable(c) ? kUnprintable : c);
  }
  out.push_back('"');
}

void append_property_value(std::string& out, std::string_view value) {
  if (can_be_bare(value)) {
    out.append(value);
    return;
  }
  append_quoted_string(out, value);
}

void append_comment_text(std::string& out, std::string_view comment) {
  for (const char c : comment) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(is_unprintable(c) ? kUnprintable : c);
  }
}

std::string registered_comment(std::string_view comment,
                               std::optional<std::string_view> client_ip) {
  std::string text(comment);
  if (client_ip) {
    if (!text.empty()) text.append("; ");
    text.append("client-ip ");
    text.append(*client_ip);
  }
  return text;
}

std::string authentication_results_value(std::string_view authserv_id,
                                         std::span<const SpfResultInfo> results) {
  HeaderFolder folder;
  folder.append("", authserv_id);
  for (const SpfResultInfo& info : results) {
    // The ';' ends the authserv-id or the result before; each result starts
    // a line of its own, so that a reader sees which identity it is about.
    folder.output.push_back(';');
    folder.break_line();
    fold_tokens(folder, result_information(info));
  }
  if (results.empty()) folder.output.push_back(';');
  return std::move(folder.output);
}

SpfResultInfo single_result_info(std::string_view result, std::string_view comment,
                                 std::string_view mail_from, std::string_view helo,
                                 std::optional<std::string_view> client_ip) {
  SpfResultInfo info{result, comment, {}};
  if (client_ip) info.properties.push_back({"client-ip", *client_ip});
  info.properties.push_back({"mailfrom", mail_from});
  info.properties.push_back({"helo", helo});
  return info;
}

std::string registered_results_value(std::string_view authserv_id,
                                     std::span<const RegisteredSpfResult> results) {
  std::vector<std::string> comments;
  std::vector<SpfResultInfo> infos;
  comments.reserve(results.size());
  infos.reserve(results.size());
  for (const RegisteredSpfResult& entry : results) {
    comments.push_back(registered_comment(entry.comment, entry.client_ip));
    infos.push_back({entry.result, comments.back(), {{entry.property, entry.identity}}});
  }
  return authentication_results_value(authserv_id, infos);
}

std::string authentication_results_value(std::string_view authserv_id, std::string_view result,
                                         std::string_view comment, std::string_view mail_from,
                                         std::string_view helo,
                                         std::optional<std::string_view> client_ip) {
  const SpfResultInfo info = single_result_info(result, comment, mail_from, helo, client_ip);
  return authentication_results_value(authserv_id, std::span(&info, 1));
}

}  // namespace tessvane
