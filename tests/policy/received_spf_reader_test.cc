// The Received-SPF field read back by tests/tools/received_spf_reader.py, a
// reader written from RFC 7208 9.1's grammar alone: every field the builder
// writes parses, and gives back the result, the comment and every value as
// they went in (cut at the bound, unprintable bytes as '?').

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "authres_checker.h"
#include "policy/auth_results.h"
#include "policy/received_spf.h"
#include "support/temp_dir.h"

namespace tessvane {
namespace {

// Each string the reader returns is compared against one expected JSON line per field, in the
// order the fields were written.
std::vector<std::string> run_reader(const std::string& path) {
  return testing::run_header_reader("received_spf_reader.py", path);
}

// As Python's json.dumps writes a string of printable ASCII.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  return out;
}

// The reader's line for the field: keys sorted, as json.dumps(sort_keys=True).
std::string expected_line(const ReceivedSpfInput& input) {
  // The keys iterate in ascending byte order: client-ip, envelope-from, helo, identity, problem,
  // receiver.
  std::map<std::string, std::string> pairs;
  // A missing address gives no client-ip key at all, not an empty one.
  if (input.client_ip) pairs["client-ip"] = *input.client_ip;
  pairs["envelope-from"] = input.envelope_from;
  pairs["helo"] = input.helo;
  pairs["receiver"] = input.receiver;
  pairs["identity"] = input.identity;
  // Only the two error results carry a problem pair, and its value is the input's reason.
  if (input.result == SpfResult::Temperror || input.result == SpfResult::Permerror) {
    pairs["problem"] = input.reason;
  }
  // The comment is made printable but is not cut; each pair value below is cut at
  // kMaxPropertyValueBytes before printable() runs, so the bound counts raw bytes.
  std::string line =
      "{\"comment\": " + json_string(printable(received_spf_comment(input))) + ", \"pairs\": {";
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) line += ", ";
    first = false;
    line += json_string(key) + ": " +
            json_string(printable(std::string_view(value).substr(0, kMaxPropertyValueBytes)));
  }
  // "result" is appended last because it sorts after "comment" and "pairs".
  return line + "}, \"result\": " + json_string(spf_result_name(input.result)) + "}";
}

TEST(ReceivedSpfReader, EveryFieldParsesBackToWhatWentIn) {
  // At 60 + 1 + 250 + 8 = 319 bytes, this name is longer than the property bound, which
  // received_spf_test shows is under 300 because a 300-byte local part gets cut.
  const std::string long_name = std::string(60, 'x') + "." + std::string(250, 'y') + ".example";
  const std::string postmaster = "postmaster@" + long_name;
  std::vector<ReceivedSpfInput> inputs;
  // Each of the seven results is written twice: once with an IPv4 client and the default identity,
  // then with an IPv6 client and the helo identity.
  for (const SpfResult result :
       {SpfResult::None, SpfResult::Neutral, SpfResult::Pass, SpfResult::Fail, SpfResult::Softfail,
        SpfResult::Temperror, SpfResult::Permerror}) {
    ReceivedSpfInput input;
    input.result = result;
    const bool error = result == SpfResult::Temperror || result == SpfResult::Permerror;
    input.reason = error ? "malformed SPF record (RFC 7208 4.6)" : "";
    input.domain = "example.org";
    input.client_ip = "192.0.2.10";
    input.envelope_from = "user@example.org";
    input.helo = "mail.example.org";
    input.receiver = "mx.example.com";
    inputs.push_back(input);
    // The same input is reused, so the second push keeps every other field of the first.
    input.client_ip = "2001:db8::25";
    input.identity = kHeloIdentity;
    inputs.push_back(input);
  }
  // These inputs need quoting and escaping: parentheses and a backslash in the comment's domain, a
  // quoted local part, and a bracketed HELO.
  ReceivedSpfInput odd;
  odd.result = SpfResult::Fail;
  odd.domain = "ex(am)p\\le.org";
  odd.client_ip = "::ffff:192.0.2.10";
  odd.envelope_from = "\"quoted local\\part\"@example.org";
  odd.helo = "[192.0.2.1]";
  odd.receiver = "mx.example.com";
  inputs.push_back(odd);
  // A TAB, a control byte, DEL and a two-byte UTF-8 character must each come back as '?'.
  odd.helo = "tab\there\x01\x7f\xc3\xa9";
  odd.envelope_from = "";
  // This is the case with no client address: the field has no client-ip pair, and the reason
  // becomes the comment.
  odd.client_ip.reset();
  odd.reason = "no client IP: local submission";
  odd.result = SpfResult::None;
  inputs.push_back(odd);
  odd.result = SpfResult::Pass;
  odd.reason = {};
  odd.client_ip = "192.0.2.10";
  // The long name fills the domain, the HELO and the sender, so each value reaches the bound and
  // is cut.
  odd.domain = long_name;
  odd.helo = long_name;
  odd.envelope_from = postmaster;
  inputs.push_back(odd);
  // With the domain cleared, the comment takes its "no domain to evaluate" form while the other
  // pairs stay long.
  odd.domain = {};
  inputs.push_back(odd);

  std::string file;
  std::vector<std::string> expected;
  for (const ReceivedSpfInput& input : inputs) {
    // All fields go into one file, each ended by CRLF, so the reader must find the field
    // boundaries itself, including across folded lines.
    file += std::string(kReceivedSpfName) + ": " + received_spf_value(input) + "\r\n";
    expected.push_back(expected_line(input));
  }
  testing::TempDir dir;
  // The whole vector is compared, so the reader's count and order of lines must both match.
  EXPECT_EQ(run_reader(dir.write("fields", file)), expected);
}

}  // namespace
}  // namespace tessvane
