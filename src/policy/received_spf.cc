/*
 * Builds the value of a Received-SPF field through a HeaderFolder: the result name, a
 * parenthesised comment folded between its words, then key=value pairs separated by semicolons.
 * Each pair value is cut to kMaxPropertyValueBytes and written bare when it is dot-atom text,
 * quoted otherwise. The comment is the receiver followed by input.reason, or by a sentence built
 * from the result when reason is empty.
 */
#include "policy/received_spf.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "policy/auth_results.h"
#include "policy/header_folder.h"

namespace tessvane {
namespace {

constexpr std::string_view kPairSeparator = ";";
constexpr std::string_view kUnknownClient = "unknown";

// RFC 5322 3.2.3 atext.
bool is_atext(char c) noexcept {
  return is_ascii_letter(c) || is_ascii_digit(c) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool is_dot_atom_text(std::string_view value) noexcept {
  // An empty value, a leading or trailing dot, or two dots in a row fail, so "example.com" goes
  // bare while "a..b" or "john doe" is quoted.
  if (value.empty() || value.front() == '.' || value.back() == '.') return false;
  char previous = '\0';
  for (const char c : value) {
    if (c == '.' ? previous == '.' : !is_atext(c)) return false;
    previous = c;
  }
  return true;
}

// What the result says about the client for the domain (RFC 7208 2.6).
std::string explanation(const ReceivedSpfInput& input) {
  if (input.domain.empty()) return "no domain to evaluate";
  // A missing client address reads as "unknown" in the sentence.
  const std::string_view ip = input.client_ip ? *input.client_ip : kUnknownClient;
  const std::string_view domain = input.domain.substr(0, kMaxPropertyValueBytes);
  switch (input.result) {
    case SpfResult::Pass:
      return cat("domain of ", domain, " designates ", ip, " as permitted sender");
    case SpfResult::Fail:
      return cat("domain of ", domain, " does not designate ", ip, " as permitted sender");
    case SpfResult::Softfail:
      return cat("domain of ", domain, " says ", ip, " is probably not a permitted sender");
    case SpfResult::Neutral: return cat("domain of ", domain, " makes no assertion about ", ip);
    case SpfResult::None: return cat("domain of ", domain, " publishes no SPF record");
    // Temperror, permerror and any other result share this sentence; for the two errors the reason
    // also goes into the problem pair.
    default: return cat("evaluation of ", domain, " failed");
  }
}

bool is_error(SpfResult result) noexcept {
  return result == SpfResult::Temperror || result == SpfResult::Permerror;
}

// The comment is folded between its words: RFC 5322 allows folding white
// space inside a comment, and a domain of 255 bytes then still leaves the
// rest of the sentence on lines of their own.
void fold_comment(HeaderFolder& folder, std::string_view comment) {
  std::string escaped = "(";
  append_comment_text(escaped, comment);
  escaped.push_back(')');
  std::string_view rest = escaped;
  while (true) {
    const std::size_t space = rest.find(' ');
    // Each word goes in with a leading space the folder can break at; the last word, taken whole
    // once no space is left, carries the closing parenthesis.
    folder.append(" ", rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
}

struct Pair {
  std::string_view key;
  std::string_view value;
};

}  // namespace

void append_dot_atom_or_quoted(std::string& out, std::string_view value) {
  if (is_dot_atom_text(value)) {
    out.append(value);
    return;
  }
  append_quoted_string(out, value);
}

std::string received_spf_comment(const ReceivedSpfInput& input) {
  return cat(input.receiver, ": ", input.reason.empty() ? explanation(input) : input.reason);
}

std::string received_spf_value(const ReceivedSpfInput& input) {
  HeaderFolder folder;
  // The field name and ": " precede the value on its first line, so the folder starts counting
  // after them.
  folder.column = kReceivedSpfName.size() + 2;
  folder.append("", spf_result_name(input.result));
  fold_comment(folder, received_spf_comment(input));
  // Six at most: client-ip only when known, problem only for temperror or permerror, and the four
  // others always.
  std::array<Pair, 6> pairs;
  std::size_t count = 0;
  if (input.client_ip) pairs[count++] = {"client-ip", *input.client_ip};
  pairs[count++] = {"envelope-from", input.envelope_from};
  pairs[count++] = {"helo", input.helo};
  pairs[count++] = {"receiver", input.receiver};
  pairs[count++] = {"identity", input.identity};
  if (is_error(input.result)) pairs[count++] = {"problem", input.reason};
  for (std::size_t i = 0; i < count; ++i) {
    std::string token = cat(pairs[i].key, "=");
    append_dot_atom_or_quoted(token, pairs[i].value.substr(0, kMaxPropertyValueBytes));
    // Every pair but the last ends in ";", so the value has no trailing separator.
    if (i + 1 < count) token.append(kPairSeparator);
    folder.append(" ", token);
  }
  return std::move(folder.output);
}

}  // namespace tessvane
