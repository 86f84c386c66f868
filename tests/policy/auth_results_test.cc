/*
 * Checks, by exact string, how the Authentication-Results value is written: bare or quoted
 * property values, escaped comment text, and the folded layout of single-result, multi-result and
 * registered-form fields. Two small wrappers turn the append_* functions into calls that return a
 * string. The layout tables hold each expected value with its CRLF plus TAB folds. Separate tests
 * check that lines keep to 78 columns where tokens allow, and stay under 998 bytes even for inputs
 * of thousands of bytes, by cutting property values at kMaxPropertyValueBytes.
 */
#include "policy/auth_results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace tessvane {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Starting from an empty string makes the result exactly what one append_property_value call
// writes.
std::string property_value(std::string_view value) {
  std::string out;
  append_property_value(out, value);
  return out;
}

// The result is the comment body as append_comment_text writes it, without the surrounding
// parentheses.
std::string comment_text(std::string_view comment) {
  std::string out;
  append_comment_text(out, comment);
  return out;
}

TEST(AuthResultsValue, BareOnlyForLettersDigitsAndFewMarks) {
  const struct {
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"example.org", "example.org"},
      {"user_name-1@sub.Example.ORG", "user_name-1@sub.Example.ORG"},
      {"192.0.2.1", "192.0.2.1"},
      {"", "\"\""},
      {"2001:db8::1", "\"2001:db8::1\""},
      {"my helo", "\"my helo\""},
      {"a+b", "\"a+b\""},
      {"a;b", "\"a;b\""},
      {"(x)", "\"(x)\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\ty\x7Fz\x01", "\"x?y?z?\""},
      {"\0"sv, "\"?\""},
      {"caf\xC3\xA9", "\"caf\?\?\""},  // no 8-bit bytes in a header field
      {"\x80\xFF-x", "\"\?\?-x\""},
  };
  // The "\0"sv row needs the sv literal, because a plain "\0" would become an empty view.
  for (const auto& c : cases) {
    EXPECT_EQ(property_value(c.value), c.written) << c.value;
  }
}

TEST(AuthResultsValue, CommentEscapesParenthesesAndBackslash) {
  EXPECT_EQ(comment_text("client is whitelisted"), "client is whitelisted");
  EXPECT_EQ(comment_text("a (b) c\\d"), "a \\(b\\) c\\\\d");
  // The s literal keeps the trailing NUL, so CR, LF, DEL and NUL give the four '?' at the end.
  EXPECT_EQ(comment_text("tab\there\r\n\x7F\0"s), "tab?here????");
  EXPECT_EQ(comment_text("\"quoted\" \xC3\xA9\xFF~"), "\"quoted\" \?\?\?~");
}

struct LayoutCase {
  std::string_view name;
  std::string_view authserv_id;
  std::string_view result;
  std::string_view comment;
  std::string_view mail_from;
  std::string_view helo;
  std::optional<std::string_view> client_ip;
  std::string_view folded;
};

// Columns: the value starts at 24 and every fold opens a line at column 1.
const LayoutCase kLayouts[] = {
    {"third property moves to the next line whole", "localhost", "pass", "", "example.org",
     "mx.example.org", "192.0.2.1",
     "localhost;\r\n\tspf=pass smtp.client-ip=192.0.2.1 smtp.mailfrom=example.org\r\n\t"
     "smtp.helo=mx.example.org"},
    {"comment without client address", "localhost", "none", "no client IP: local submission",
     "example.org", "mx", std::nullopt,
     "localhost;\r\n\tspf=none (no client IP: local submission) smtp.mailfrom=example.org\r\n\t"
     "smtp.helo=mx"},
    {"IPv6 client and empty mail-from quoted", "localhost", "permerror", "", "", "mx",
     "2001:db8::1",
     "localhost;\r\n\tspf=permerror smtp.client-ip=\"2001:db8::1\" smtp.mailfrom=\"\" "
     "smtp.helo=mx"},
    {"quoted value with spaces stays on one line", "localhost", "neutral", "", "example.org",
     "my helo name with spaces", "192.0.2.1",
     "localhost;\r\n\tspf=neutral smtp.client-ip=192.0.2.1 smtp.mailfrom=example.org\r\n\t"
     "smtp.helo=\"my helo name with spaces\""},
    {"escaped parentheses and TAB in the comment", "localhost", "fail", "a (b) c\td", "example.org",
     "mx", std::nullopt,
     "localhost;\r\n\tspf=fail (a \\(b\\) c?d) smtp.mailfrom=example.org smtp.helo=mx"},
    {"comment longer than a line gets a line of its own", "localhost", "temperror",
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "example.org", "mx", std::nullopt,
     "localhost;\r\n\tspf=temperror\r\n\t"
     "(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)\r\n\t"
     "smtp.mailfrom=example.org smtp.helo=mx"},
    {"authserv-id of 54 bytes fits the first line",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "pass", "", "example.org", "mx",
     std::nullopt,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;\r\n\t"
     "spf=pass smtp.mailfrom=example.org smtp.helo=mx"},
    {"authserv-id of 55 bytes starts on a new line",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "pass", "", "example.org", "mx",
     std::nullopt,
     "\r\n\taaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;\r\n\t"
     "spf=pass smtp.mailfrom=example.org smtp.helo=mx"},
    {"empty authserv-id", "", "pass", "", "a", "b", std::nullopt,
     ";\r\n\tspf=pass smtp.mailfrom=a smtp.helo=b"},
};

// In the first case, the second line holds TAB (1), "spf=pass" (8), the client-ip (25) and the
// mail-from (26), 60 columns in all. Adding " smtp.helo=mx.example.org" (25) would reach 85, past
// 78, so it moves whole to the next line. In the IPv6 case the line reaches only 73, so helo
// stays.
TEST(AuthResultsValue, LayoutAndFolding) {
  for (const LayoutCase& c : kLayouts) {
    EXPECT_EQ(authentication_results_value(c.authserv_id, c.result, c.comment, c.mail_from, c.helo,
                                           c.client_ip),
              c.folded)
        << c.name;
  }
}

// Two results in one field (RFC 8601 2.7.2): each after ';' and a fold of
// its own, each with the properties it was given; one result given as a
// list is exactly the field of the single-result builder.
TEST(AuthResultsValue, ResultsOfSeveralIdentities) {
  const std::vector<SpfResultInfo> two = {
      {"fail", "", {{"client-ip", "192.0.2.1"}, {"mailfrom", "example.org"}}},
      {"pass", "", {{"client-ip", "192.0.2.1"}, {"helo", "mx.example.net"}}},
  };
  // Each result except the last ends in ';', and the next one begins after a fold.
  EXPECT_EQ(authentication_results_value("mx.example", two),
            "mx.example;\r\n\tspf=fail smtp.client-ip=192.0.2.1 smtp.mailfrom=example.org;\r\n\t"
            "spf=pass smtp.client-ip=192.0.2.1 smtp.helo=mx.example.net");
  // Here a single result no longer fits on one line. The TAB, "spf=softfail" and the quoted
  // 39-byte IPv6 address already take 70 columns, so the mail-from and helo fold onto lines of
  // their own. The bracketed HELO is quoted.
  const std::vector<SpfResultInfo> folded = {
      {"softfail", "", {{"client-ip", "2001:db8:1234:5678:9abc:def0:1234:5678"},
                        {"mailfrom", "a-long-sender-domain.example.org"}}},
      {"none", "", {{"client-ip", "2001:db8:1234:5678:9abc:def0:1234:5678"}, {"helo", "[192.0.2.1]"}}},
  };
  EXPECT_EQ(authentication_results_value("mx.example", folded),
            "mx.example;\r\n\tspf=softfail smtp.client-ip=\"2001:db8:1234:5678:9abc:def0:1234:5678\""
            "\r\n\tsmtp.mailfrom=a-long-sender-domain.example.org;\r\n\t"
            "spf=none smtp.client-ip=\"2001:db8:1234:5678:9abc:def0:1234:5678\""
            "\r\n\tsmtp.helo=\"[192.0.2.1]\"");
  // For every layout case, the list builder given the one SpfResultInfo from single_result_info
  // must write the same bytes as the single-result builder.
  for (const LayoutCase& c : kLayouts) {
    const SpfResultInfo one =
        single_result_info(c.result, c.comment, c.mail_from, c.helo, c.client_ip);
    EXPECT_EQ(authentication_results_value(c.authserv_id, std::span(&one, 1)), c.folded) << c.name;
  }
}

TEST(AuthResultsValue, LinesStayWithinTheWidthWhenTokensAllow) {
  const std::string value = authentication_results_value(
      "mail.example.net", "softfail", "a comment of some length to fill a line",
      "very-long-sender-domain.example.org", "helo.very-long-sender-domain.example.org",
      "2001:db8:1234:5678:9abc:def0:1234:5678");
  // Lines are split at their CRLF-TAB folds. The first line starts after the 24-byte field name,
  // and each later one starts at column 1, with its TAB counted.
  std::size_t line_start = 0;
  std::size_t column = 24;  // "Authentication-Results: "
  std::size_t lines = 0;
  // The <= lets the last line, which has no fold after it, be checked too. find gives npos, min
  // turns it into the value's size, and the next start of size + 3 ends the loop.
  while (line_start <= value.size()) {
    const std::size_t end = std::min(value.find("\r\n\t", line_start), value.size());
    EXPECT_LE(column + end - line_start, 78U) << value;
    ++lines;
    line_start = end + 3;
    column = 1;
  }
  // At least three lines shows that folding really happened, so the width check was not passed by
  // a value that simply stayed short.
  EXPECT_GE(lines, 3U) << value;
}

// A HELO name (or sender domain) of thousands of bytes, bare or needing
// quotes and escapes, is cut at 255 bytes, so that no line of the header
// breaks RFC 5322's 998-byte limit.
TEST(AuthResultsValue, LongPropertyValuesKeepLinesWithinTheLineLimit) {
  const std::string bare(5000, 'h');
  const std::string escaped(5000, '"');
  for (const std::string& helo : {bare, escaped}) {
    // The same long string is both mail-from and HELO, and the client address of 3000 ':' bytes
    // also needs quotes.
    const std::string value = authentication_results_value("localhost", "none", "", helo, helo,
                                                           std::string(3000, ':'));
    std::size_t longest = 0;
    // The split is on CRLF alone, so the leading TAB of a continuation counts toward its length.
    for (std::size_t start = 0; start <= value.size();) {
      const std::size_t end = std::min(value.find("\r\n", start), value.size());
      longest = std::max(longest, end - start);
      start = end + 2;
    }
    EXPECT_LE(longest, 998u);
    std::string cut;
    // The cut applies to input bytes before escaping, so the escaped case writes about twice as
    // many output bytes for the same input length.
    append_property_value(cut, std::string_view(helo).substr(0, kMaxPropertyValueBytes));
    EXPECT_NE(value.find("smtp.helo=" + cut), std::string::npos);
    // Followed by one more input byte, the text must not be found. For the bare value, this means
    // no run of 'h' longer than the cut.
    EXPECT_EQ(value.find("smtp.helo=" + cut + helo[0]), std::string::npos);
  }
}

}  // namespace
}  // namespace tessvane

namespace tessvane {
namespace {

struct RegisteredCase {
  std::string_view name;
  std::vector<RegisteredSpfResult> results;
  std::string_view folded;
};

TEST(AuthResultsValue, RegisteredFormNamesOnlyTheIdentityWithTheClientInTheComment) {
  const RegisteredCase cases[] = {
      {"evaluated IPv4: the address is the whole comment",
       {{"pass", "", kMailFromProperty, "example.org", "192.0.2.1"}},
       "localhost;\r\n\tspf=pass (client-ip 192.0.2.1) smtp.mailfrom=example.org"},
      {"IPv6 unquoted inside the comment",
       {{"fail", "", kMailFromProperty, "example.org", "2001:db8::25"}},
       "localhost;\r\n\tspf=fail (client-ip 2001:db8::25) smtp.mailfrom=example.org"},
      {"existing comment first, then the address",
       {{"pass", "client is whitelisted", kMailFromProperty, "example.org", "192.0.2.1"}},
       "localhost;\r\n\tspf=pass (client is whitelisted; client-ip 192.0.2.1)\r\n\t"
       "smtp.mailfrom=example.org"},
      {"no address: the comment alone",
       {{"none", "no client IP: local submission", kMailFromProperty, "example.org", std::nullopt}},
       "localhost;\r\n\tspf=none (no client IP: local submission) smtp.mailfrom=example.org"},
      {"neither comment nor address",
       {{"none", "", kMailFromProperty, "", std::nullopt}},
       "localhost;\r\n\tspf=none smtp.mailfrom=\"\""},
      {"null sender as postmaster at the HELO name",
       {{"softfail", "", kMailFromProperty, "postmaster@mx.example.net", "198.51.100.7"}},
       "localhost;\r\n\tspf=softfail (client-ip 198.51.100.7) "
       "smtp.mailfrom=postmaster@mx.example.net"},
      {"two results, one per line, separated by a semicolon",
       {{"pass", "", kMailFromProperty, "example.org", "2001:db8::25"},
        {"none", "", kHeloProperty, "mx.example.net", "2001:db8::25"}},
       "localhost;\r\n\tspf=pass (client-ip 2001:db8::25) smtp.mailfrom=example.org;\r\n\t"
       "spf=none (client-ip 2001:db8::25) smtp.helo=mx.example.net"},
      {"parentheses of the comment escaped, identity quoted",
       {{"permerror", "a (b)", kHeloProperty, "my helo", "192.0.2.1"}},
       "localhost;\r\n\tspf=permerror (a \\(b\\); client-ip 192.0.2.1) smtp.helo=\"my helo\""},
  };
  for (const RegisteredCase& c : cases) {
    const std::string value = registered_results_value("localhost", c.results);
    EXPECT_EQ(value, c.folded) << c.name;
    // No property besides the one identity of each result.
    EXPECT_EQ(value.find("smtp.client-ip"), std::string::npos) << c.name;
  }
}

TEST(AuthResultsValue, RegisteredCommentJoinsCommentAndAddress) {
  // The parts are joined by "; " only when both are present. Either one alone is written bare, and
  // neither gives an empty string.
  EXPECT_EQ(registered_comment("", std::nullopt), "");
  EXPECT_EQ(registered_comment("", "::1"), "client-ip ::1");
  EXPECT_EQ(registered_comment("x", std::nullopt), "x");
  EXPECT_EQ(registered_comment("x", "192.0.2.1"), "x; client-ip 192.0.2.1");
}

}  // namespace
}  // namespace tessvane
