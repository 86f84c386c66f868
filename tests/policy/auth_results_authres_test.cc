// Every header shape this system writes, read back by an independent RFC 8601
// parser (python3-authres, through tests/tools/check_authres.py).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authres_checker.h"
#include "milter/answer.h"
#include "policy/auth_results.h"
#include "support/temp_dir.h"

namespace tessvane {
namespace {

// One header to write: the arguments for authentication_results_value, with client_ip empty where
// the header carries no smtp.client-ip property.
struct HeaderCase {
  std::string_view authserv_id;
  std::string_view result;
  std::string_view comment;
  std::string_view mail_from;
  std::string_view helo;
  std::optional<std::string_view> client_ip;
};

// The rows cover every SPF result word, IPv4, IPv6 and IPv4-mapped clients, an empty mail-from, a
// HELO with spaces, a comment with nested parentheses, a backslash and a quote, and an authserv-id
// long enough to need a fold.
const HeaderCase kHeaders[] = {
    {"localhost", "pass", "", "example.org", "mx.example.org", "192.0.2.1"},
    {"mail.example.net", "fail", "", "example.org", "mx.example.org", "198.51.100.7"},
    {"mail.example.net", "softfail", "", "example.org", "mx.example.org", "2001:db8::25"},
    {"localhost", "neutral", "", "sub.example.org", "helo.example.org", "203.0.113.9"},
    {"localhost", "none", "trusted relay; not evaluated", "example.org", "relay.example.org",
     "192.0.2.10"},
    {"localhost", "pass", "client is whitelisted", "example.org", "mx", "::ffff:192.0.2.1"},
    {"localhost", "temperror", "", "example.org", "mx.example.org", "192.0.2.1"},
    {"localhost", "permerror", "client IP address missing or malformed", "example.org", "unknown",
     std::nullopt},
    {"localhost", "none", "no client IP: local submission", "", "unknown", std::nullopt},
    {"localhost", "none", "", "example.org", "my helo with spaces", std::nullopt},
    {"localhost", "fail", "a (nested (comment)) with \\ and \"", "example.org", "mx",
     "2001:db8:1234:5678:9abc:def0:1234:5678"},
    {"a-rather-long-authserv-id-for-the-folding.mail.example.net", "pass", "", "example.org",
     "mx.example.org", "192.0.2.1"},
};

// What check_authres.py prints for a header it parsed: authres gives the
// authserv-id in lower case, drops comments and unquotes values.
std::string expected_line(const HeaderCase& c) {
  // Fields are joined by TAB in the order the header writes its properties: client-ip, then
  // mailfrom, then helo. The comment never appears, and every authserv-id in kHeaders is already
  // lower case, so it compares as given.
  std::string line = "ok\t" + std::string(c.authserv_id) + "\tspf=" + std::string(c.result);
  // No address means no smtp.client-ip field at all. An empty mail-from still yields
  // "smtp.mailfrom=" with nothing after it, because the quoted "" comes back empty.
  if (c.client_ip) line += "\tsmtp.client-ip=" + std::string(*c.client_ip);
  line += "\tsmtp.mailfrom=" + std::string(c.mail_from);
  line += "\tsmtp.helo=" + std::string(c.helo);
  return line;
}

// The header as the MTA writes it into the message: name, ": ", the value
// with the milter's LF line breaks.
std::string header_field(const HeaderCase& c) {
  // The value goes through the same insertion reply the milter sends, so the checker sees the
  // field as the MTA would add it rather than the builder's raw output.
  const std::string value = authentication_results_value(c.authserv_id, c.result, c.comment,
                                                         c.mail_from, c.helo, c.client_ip);
  const Result<std::string> reply =
      insertion_reply_body({0, std::string(kAuthenticationResultsName), value, "spf"});
  EXPECT_TRUE(reply.has_value());
  // The EXPECT above already records a failed reply. The empty string then makes this case's
  // checker line mismatch instead of reading a missing value.
  if (!reply) return {};
  const std::string_view body = *reply;
  const std::size_t name_start = 5;  // 'i' and the index
  const std::size_t name_end = body.find('\0', name_start);
  // The length size - name_end - 2 leaves out the NUL that ends the value. For a body of 30 bytes
  // with the name's NUL at 27, the value is the single byte at 28.
  return std::string(body.substr(name_start, name_end - name_start)) + ": " +
         std::string(body.substr(name_end + 1, body.size() - name_end - 2));
}

TEST(AuthResultsRfc8601, IndependentParserReadsEveryShape) {
  testing::TempDir dir;
  std::string block;
  // Continuation lines inside each value begin with TAB, so only the newline added here ends a
  // field before the next name.
  for (const HeaderCase& c : kHeaders) block += header_field(c) + "\n";
  // A broken header last, to show the checker does reject what it cannot parse.
  block += "Authentication-Results: localhost;\n\tspf=pass (unterminated comment\n";
  const std::vector<std::string> lines = testing::run_authres_checker(dir.write("headers", block));

  const std::size_t count = std::size(kHeaders);
  // There is one line per case plus one for the broken field. ASSERT stops here, because otherwise
  // the indexed checks below would compare the wrong lines or read past the end.
  ASSERT_EQ(lines.size(), count + 1) << block;
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(lines[i], expected_line(kHeaders[i])) << header_field(kHeaders[i]);
  }
  // The unterminated comment must come back as an error line, which shows that the ok lines above
  // are not just printed for anything.
  EXPECT_TRUE(lines[count].starts_with("error\t")) << lines[count];
}

// The registered form: each result with its one identity property, the
// client address in a comment the parser passes over.
TEST(AuthResultsRfc8601, IndependentParserReadsTheRegisteredForm) {
  // Only the identity property appears in each expected line, because the client address sits in a
  // comment that authres drops.
  const struct {
    std::vector<RegisteredSpfResult> results;
    std::string_view parsed;
  } cases[] = {
      {{{"pass", "", kMailFromProperty, "example.org", "192.0.2.1"}},
       "ok\tlocalhost\tspf=pass\tsmtp.mailfrom=example.org"},
      {{{"softfail", "", kMailFromProperty, "example.org", "2001:db8::25"}},
       "ok\tlocalhost\tspf=softfail\tsmtp.mailfrom=example.org"},
      {{{"pass", "client is whitelisted", kMailFromProperty, "example.org",
         "2001:db8:1234:5678:9abc:def0:1234:5678"}},
       "ok\tlocalhost\tspf=pass\tsmtp.mailfrom=example.org"},
      {{{"none", "no client IP: local submission", kMailFromProperty, "", std::nullopt}},
       "ok\tlocalhost\tspf=none\tsmtp.mailfrom="},
      {{{"temperror", "", kMailFromProperty, "postmaster@mx.example.org", "::ffff:192.0.2.1"}},
       "ok\tlocalhost\tspf=temperror\tsmtp.mailfrom=postmaster@mx.example.org"},
      {{{"fail", "a (nested) comment; with \\", kMailFromProperty, "example.org", "3fff::7"},
        {"neutral", "", kHeloProperty, "mx.example.org", "3fff::7"}},
       "ok\tlocalhost\tspf=fail\tsmtp.mailfrom=example.org\t;\tspf=neutral\t"
       "smtp.helo=mx.example.org"},
  };
  testing::TempDir dir;
  std::string block;
  for (const auto& c : cases) {
    // Here the value comes straight from registered_results_value, without the insertion reply, so
    // its folds stay CRLF plus TAB inside a block joined by LF.
    block += "Authentication-Results: " + registered_results_value("localhost", c.results) + "\n";
  }
  const std::vector<std::string> lines = testing::run_authres_checker(dir.write("headers", block));
  ASSERT_EQ(lines.size(), std::size(cases)) << block;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].parsed) << block;
}

// The field of CheckHelo: authres reads both results, each with its own
// identity.
TEST(AuthResultsRfc8601, IndependentParserReadsBothIdentities) {
  testing::TempDir dir;
  std::string block;
  // The same pair of results is written once for an IPv4 client and once for an IPv6 client. The
  // IPv6 value is quoted in the header and comes back unquoted.
  for (const std::string_view client : {"192.0.2.1", "2001:db8::25"}) {
    const std::vector<SpfResultInfo> results = {
        {"fail", "", {{"client-ip", client}, {"mailfrom", "example.org"}}},
        {"pass", "", {{"client-ip", client}, {"helo", "mx.example.net"}}},
    };
    const Result<std::string> reply = insertion_reply_body(
        {0, std::string(kAuthenticationResultsName),
         authentication_results_value("mail.example.net", results), "spf"});
    ASSERT_TRUE(reply.has_value());
    const std::string_view body = *reply;
    // This is the same slicing as header_field: the name runs from byte 5 to the first NUL, and
    // the value runs up to the final NUL.
    const std::size_t name_end = body.find('\0', 5);
    block += std::string(body.substr(5, name_end - 5)) + ": " +
             std::string(body.substr(name_end + 1, body.size() - name_end - 2)) + "\n";
  }
  const std::vector<std::string> lines = testing::run_authres_checker(dir.write("headers", block));
  // The ';' between results prints as a field of its own, and each result keeps its own client-ip
  // with either mailfrom or helo.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ok\tmail.example.net\tspf=fail\tsmtp.client-ip=192.0.2.1\t"
                       "smtp.mailfrom=example.org\t;\tspf=pass\tsmtp.client-ip=192.0.2.1\t"
                       "smtp.helo=mx.example.net",
                       "ok\tmail.example.net\tspf=fail\tsmtp.client-ip=2001:db8::25\t"
                       "smtp.mailfrom=example.org\t;\tspf=pass\tsmtp.client-ip=2001:db8::25\t"
                       "smtp.helo=mx.example.net"}))
      << block;
}

}  // namespace
}  // namespace tessvane
