/*
 * Tests the Received-SPF field builder: which values are written as bare dot-atoms and which as
 * quoted strings, the comment text each result gets, where the value folds, when the problem pair
 * appears, how peer-supplied texts are escaped and cut, and that folded lines keep within 78
 * columns. Most tests start from input_for's fixed input and change one or two fields. The two
 * helpers exist only to observe output: atom_or_quoted isolates a single written token, and
 * longest_line measures the widest line of a folded value.
 */
#include "policy/received_spf.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "policy/auth_results.h"

namespace tessvane {
namespace {

using namespace std::string_literals;

// out starts empty, so the return value is exactly the one token the helper appends.
std::string atom_or_quoted(std::string_view value) {
  std::string out;
  append_dot_atom_or_quoted(out, value);
  return out;
}

// The identity is left at its default, which the expected values below show is written as
// mailfrom; an empty reason suits every non-error result.
ReceivedSpfInput input_for(SpfResult result, std::string_view reason = {}) {
  ReceivedSpfInput input;
  input.result = result;
  input.reason = reason;
  input.domain = "example.org";
  input.client_ip = "192.0.2.10";
  input.envelope_from = "user@example.org";
  input.helo = "mail.example.org";
  input.receiver = "mx.example.com";
  return input;
}

// The longest line of a folded value, in columns, the first line counted
// from after "Received-SPF: " and a TAB counted as one.
std::size_t longest_line(std::string_view value) {
  std::size_t longest = 0;
  // The column starts at the width of the header name plus ": ", because the first line of the
  // value follows them.
  std::size_t column = kReceivedSpfName.size() + 2;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A fold is CRLF followed by TAB: the line that just ended is recorded, the TAB counts as
    // column 1, and i += 2 plus the loop's ++i steps over all three bytes.
    if (value.compare(i, 3, "\r\n\t") == 0) {
      longest = std::max(longest, column);
      column = 1;
      i += 2;
    } else {
      // Any other byte, including a CR or LF that is not part of a fold, adds one column.
      ++column;
    }
  }
  // The last line has no fold after it, so it is compared here.
  return std::max(longest, column);
}

TEST(ReceivedSpfValue, DotAtomsBareEverythingElseQuoted) {
  const struct {
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"example.org", "example.org"},
      {"192.0.2.1", "192.0.2.1"},
      {"mailfrom", "mailfrom"},
      {"a+b=c/d{e}", "a+b=c/d{e}"},
      // '@' and ':' are not atext; an address or an IPv6 address is quoted.
      {"user@example.org", "\"user@example.org\""},
      {"2001:db8::1", "\"2001:db8::1\""},
      {"", "\"\""},
      // Full stops only between runs of atext.
      {".example", "\".example\""},
      {"example.", "\"example.\""},
      {"a..b", "\"a..b\""},
      {"my helo", "\"my helo\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\there\x7f\x80", "\"tab?here??\""},
  };
  // Streaming c.value names the input whose token differs.
  for (const auto& c : cases) EXPECT_EQ(atom_or_quoted(c.value), c.written) << c.value;
}

// Without a reason, each result gets a fixed sentence built from the receiver, the domain and the
// client address; a reason replaces the sentence whatever the result is.
TEST(ReceivedSpfValue, CommentSaysWhatEachResultMeans) {
  const struct {
    SpfResult result;
    std::string_view reason;
    std::string_view comment;
  } cases[] = {
      {SpfResult::Pass, "",
       "mx.example.com: domain of example.org designates 192.0.2.10 as permitted sender"},
      {SpfResult::Fail, "",
       "mx.example.com: domain of example.org does not designate 192.0.2.10 as permitted sender"},
      {SpfResult::Softfail, "",
       "mx.example.com: domain of example.org says 192.0.2.10 is probably not a permitted sender"},
      {SpfResult::Neutral, "",
       "mx.example.com: domain of example.org makes no assertion about "
       "192.0.2.10"},
      {SpfResult::None, "", "mx.example.com: domain of example.org publishes no SPF record"},
      // A reason, of an error or of a verdict reached without evaluation,
      // is the comment as it is the log's.
      {SpfResult::Permerror, "malformed SPF record (RFC 7208 4.6)",
       "mx.example.com: malformed SPF record (RFC 7208 4.6)"},
      {SpfResult::Pass, "client is whitelisted", "mx.example.com: client is whitelisted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(received_spf_comment(input_for(c.result, c.reason)), c.comment) << c.comment;
  }
  // An empty domain gives a fixed comment that names neither a domain nor an address.
  ReceivedSpfInput nothing = input_for(SpfResult::None);
  nothing.domain = {};
  EXPECT_EQ(received_spf_comment(nothing), "mx.example.com: no domain to evaluate");
}

// Folds fall only at spaces between comment words and between pairs, and each continuation line
// begins with a TAB.
TEST(ReceivedSpfValue, FoldedBetweenCommentWordsAndPairs) {
  EXPECT_EQ(received_spf_value(input_for(SpfResult::Pass)),
            "pass (mx.example.com: domain of example.org designates\r\n"
            "\t192.0.2.10 as permitted sender) client-ip=192.0.2.10;\r\n"
            "\tenvelope-from=\"user@example.org\"; helo=mail.example.org;\r\n"
            "\treceiver=mx.example.com; identity=mailfrom");
}

// Inside the comment the reason's parentheses are escaped as \( and \); in the quoted problem
// value they stay bare. The problem pair comes last, after identity.
TEST(ReceivedSpfValue, ErrorsNameTheirProblemAndOnlyThey) {
  const std::string temperror = received_spf_value(
      input_for(SpfResult::Temperror, "DNS lookup failed transiently (RFC 7208 4.4)"));
  EXPECT_EQ(temperror,
            "temperror (mx.example.com: DNS lookup failed transiently \\(RFC\r\n"
            "\t7208 4.4\\)) client-ip=192.0.2.10; envelope-from=\"user@example.org\";\r\n"
            "\thelo=mail.example.org; receiver=mx.example.com; identity=mailfrom;\r\n"
            "\tproblem=\"DNS lookup failed transiently (RFC 7208 4.4)\"");
  // None of the five non-error results writes a problem pair.
  for (const SpfResult result : {SpfResult::Pass, SpfResult::Fail, SpfResult::Softfail,
                                 SpfResult::Neutral, SpfResult::None}) {
    EXPECT_EQ(received_spf_value(input_for(result)).find("problem="), std::string::npos)
        << spf_result_name(result);
  }
  // A reason of "x" is a dot-atom, so it is written unquoted right after "; ".
  EXPECT_NE(received_spf_value(input_for(SpfResult::Permerror, "x")).find("; problem=x"),
            std::string::npos);
}

// With no address, the client-ip pair is left out entirely; an empty sender is still written, as
// "".
TEST(ReceivedSpfValue, WithoutClientAddressNoClientIpAndAnyIdentity) {
  ReceivedSpfInput input = input_for(SpfResult::None, "no client IP: local submission");
  input.client_ip.reset();
  input.envelope_from = {};
  input.identity = kHeloIdentity;
  EXPECT_EQ(received_spf_value(input),
            "none (mx.example.com: no client IP: local submission)\r\n"
            "\tenvelope-from=\"\"; helo=mail.example.org; receiver=mx.example.com;\r\n"
            "\tidentity=helo");
}

TEST(ReceivedSpfValue, PeerTextsAreEscapedAndBounded) {
  ReceivedSpfInput input = input_for(SpfResult::Fail);
  input.domain = "ex(am)p\\le\r\n.org";
  input.helo = "h\"elo";
  const std::string long_sender = std::string(300, 'a') + "@example.org";
  input.envelope_from = long_sender;
  const std::string value = received_spf_value(input);
  EXPECT_NE(value.find("(mx.example.com: domain of ex\\(am\\)p\\\\le??.org does not"),
            std::string::npos)
      << value;
  EXPECT_NE(value.find("helo=\"h\\\"elo\";"), std::string::npos) << value;
  // The sender is cut at the bound: no '@' survives, so it is a dot-atom.
  EXPECT_NE(value.find("envelope-from=" + std::string(kMaxPropertyValueBytes, 'a') + ";"),
            std::string::npos)
      << value;
  // The first LF in the value has to be the LF of the first CRLF, which holds only if the value
  // folds and the injected CR LF did not pass through raw.
  EXPECT_EQ(value.find('\n'), value.find("\r\n") + 1);
  // Every byte is printable ASCII or part of a fold.
  for (const char c : value) {
    EXPECT_TRUE(c == '\r' || c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) << int(c);
  }
}

// The five non-error results have no problem pair, so only the long address, domain and sender
// stress the width.
TEST(ReceivedSpfValue, LinesStayWithinTheWidthWhereTokensAllow) {
  for (const SpfResult result : {SpfResult::Pass, SpfResult::Fail, SpfResult::Softfail,
                                 SpfResult::Neutral, SpfResult::None}) {
    ReceivedSpfInput input = input_for(result);
    // This is the longest textual form of an IPv6 address, 39 characters, and it is written quoted
    // because it contains ':'.
    input.client_ip = "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff";
    input.domain = "a-rather-long-subdomain.of-an-organisation.example.org";
    input.envelope_from = "someone.with.a.long.name@a-rather-long-subdomain.example.org";
    EXPECT_LE(longest_line(received_spf_value(input)), 78u) << spf_result_name(result);
  }
}

}  // namespace
}  // namespace tessvane
