// What AuthResultsReason and ReceivedSpfHeader add to the answer of the
// message policy, for every verdict case, against a loopback DNS responder
// and real list files; with both at their default the answer is the one
// evaluate_message_test.cc checks.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/list_holder.h"
#include "config/settings.h"
#include "evaluator_run.h"
#include "milter/answer.h"
#include "policy/auth_results.h"
#include "policy/evaluate_message.h"
#include "policy/received_spf.h"
#include "support/dns_responder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessvane {
namespace {

// The include in broken.example's record names no domain, so evaluating it is a permerror.
constexpr std::string_view kZone = R"({
  "example.org": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]},
  "broken.example": {"TXT": ["v=spf1 ip4:192.0.2.0/24 include -all"]}
})";
constexpr std::string_view kHelo = "mx.example.net";
// The separator before the reason on the policy's log line; logged_reason returns everything after
// it.
constexpr std::string_view kReasonKey = " reason=";

// Loads a list file and makes it the holder's current list; each step must succeed or the test
// stops there.
void publish_list(ListHolder& holder, const std::string& path) {
  Result<AddressList> list = load_address_list(path);
  ASSERT_TRUE(list.has_value());
  Result<ListHolder::Box> box = holder.box(std::move(*list));
  ASSERT_TRUE(box.has_value());
  ASSERT_TRUE(holder.publish(std::move(*box)).has_value());
}

// The reason a log line gives, or empty.
std::string logged_reason(const std::vector<std::string>& lines) {
  // Only the "id=Q1 domain=" line carries the reason; for "id=Q1 domain=example.org
  // result=temperror reason=X" the result is "X".
  for (const std::string& line : lines) {
    const std::size_t at = line.find(kReasonKey);
    if (at != std::string::npos && line.starts_with("id=Q1 domain=")) {
      return line.substr(at + kReasonKey.size());
    }
  }
  return {};
}

class EvaluateMessageHeaders : public ::testing::Test {
 protected:
  // The connection is set as the codec would store it: both header actions granted, an IPv4
  // client, queue id Q1, the fixed HELO name and sender.
  void SetUp() override {
    ASSERT_TRUE(dns.running());
    ASSERT_TRUE(dns.set_zone(kZone));
    Settings& s = settings();
    s.nameservers = {"127.0.0.1"};
    s.dns_port = dns.port();
    s.dns_timeout_ms = 1000;
    s.dns_retries = 0;
    // This authserv-id opens every expected Authentication-Results value and is the receiver of
    // Received-SPF.
    s.authserv_id = "mx.example.com";
    connection.actions = kSmfifAddHdrs | kSmfifChgHdrs;
    connection.connect_family = '4';
    connection.macros[static_cast<std::size_t>(MacroSlot::QueueId)] = "Q1";
    connection.helo = std::string(kHelo);
    connection.sender = "<user@example.org>";
  }
  // The list holders are process-wide, so releasing them keeps this test's lists out of the next
  // one.
  void TearDown() override {
    whitelist_holder().release_all();
    trusted_relays_holder().release_all();
    settings() = saved;
  }

  void set_client(std::string text) {
    connection.macros[static_cast<std::size_t>(MacroSlot::ClientAddr)] = std::move(text);
  }
  // Returns the policy's answer as a value, so insertions are compared by name and value instead
  // of as queued bytes.
  MessageAnswer answer() { return run.evaluate(message_view(connection)); }

  const Settings saved = settings();
  testing::DnsResponder dns;
  testing::TempDir dir;
  testing::LogCapture log{Severity::Info};
  MilterConnection connection{UniqueFd(), {}};
  testing::EvaluatorRun run;
};

// The expected Authentication-Results value with the fixed authserv-id and HELO name; client may
// be absent.
std::string auth_results(std::string_view result, std::string_view comment, std::string_view domain,
                         std::optional<std::string_view> client) {
  return authentication_results_value("mx.example.com", result, comment, domain, kHelo, client);
}

TEST_F(EvaluateMessageHeaders, ReasonOfAnErrorIsTheCommentOnlyWhenAsked) {
  // A max_evaluation_ms of -1 sets a deadline already past, which makes example.org a temperror;
  // 20000 leaves enough time to finish.
  const struct {
    std::string sender;
    std::int64_t max_evaluation_ms;
    std::string result;
    std::string domain;
  } cases[] = {
      {"<user@broken.example>", 20000, "permerror", "broken.example"},
      {"<user@example.org>", -1, "temperror", "example.org"},
      {"<user@example.org>", 20000, "pass", "example.org"},
  };
  set_client("192.0.2.10");
  // Each case runs with AuthResultsReason off and then on, so the same reason is checked both out
  // of and in the header.
  for (const bool reason_key : {false, true}) {
    settings().auth_results_reason = reason_key;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.result + (reason_key ? " with AuthResultsReason" : " without"));
      connection.sender = c.sender;
      settings().max_evaluation_ms = c.max_evaluation_ms;
      const MessageAnswer got = answer();
      const std::string reason = logged_reason(log.take_texts());
      // Permerror and temperror log a reason line; pass logs none, so its reason is empty.
      EXPECT_EQ(reason.empty(), c.result == "pass") << reason;
      ASSERT_EQ(got.insertions.size(), 1u);
      EXPECT_EQ(got.insertions[0].name, kAuthenticationResultsName);
      // The header's comment is the log's reason, byte for byte.
      EXPECT_EQ(got.insertions[0].value,
                auth_results(c.result, reason_key ? reason : "", c.domain, "192.0.2.10"));
    }
  }
}

TEST_F(EvaluateMessageHeaders, ReceivedSpfForEveryVerdictButTrustedRelays) {
  publish_list(trusted_relays_holder(), dir.write("relays", "203.0.113.0/24\n"));
  publish_list(whitelist_holder(), dir.write("whitelist", "198.51.100.0/24\n"));
  settings().received_spf_header = true;
  const struct {
    std::string_view name;
    char family;
    std::string client;
    std::string sender;
    SpfResult result;
    std::string_view reason;
    std::string_view domain;
    bool client_ip;
  } cases[] = {
      {"local submission", 'L', "", "<user@example.org>", SpfResult::None,
       "no client IP: local submission", "example.org", false},
      {"missing address", '4', "", "<user@example.org>", SpfResult::Permerror,
       "client IP address missing or malformed", "example.org", false},
      {"malformed address", '4', "192.0.2.300", "<user@example.org>", SpfResult::Permerror,
       "client IP address missing or malformed", "example.org", false},
      {"whitelisted", '4', "198.51.100.7", "<user@example.org>", SpfResult::Pass,
       "client is whitelisted", "example.org", true},
      {"pass", '4', "192.0.2.10", "<user@example.org>", SpfResult::Pass, "", "example.org", true},
      {"fail over IPv6", '6', "2001:db8::1", "<user@example.org>", SpfResult::Fail, "",
       "example.org", true},
      {"permerror", '4', "192.0.2.10", "<user@broken.example>", SpfResult::Permerror,
       "malformed SPF record (RFC 7208 4.6)", "broken.example", true},
      {"null sender", '4', "192.0.2.10", "<>", SpfResult::None, "", kHelo, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connection.connect_family = c.family;
    set_client(c.client);
    connection.sender = c.sender;
    const MessageAnswer got = answer();
    ASSERT_EQ(got.insertions.size(), 2u);
    ReceivedSpfInput expected;
    expected.result = c.result;
    expected.reason = c.reason;
    expected.domain = c.domain;
    if (c.client_ip) expected.client_ip = c.client;
    expected.envelope_from = std::string_view(c.sender).substr(1, c.sender.size() - 2);
    expected.helo = kHelo;
    // The receiver is the authserv-id set in SetUp.
    expected.receiver = "mx.example.com";
    expected.identity = kMailFromIdentity;
    // Received-SPF is inserted first, so that the Authentication-Results
    // field, inserted at the top after it, ends up above it.
    EXPECT_EQ(got.insertions[0].index, 0u);
    EXPECT_EQ(got.insertions[0].name, kReceivedSpfName);
    EXPECT_EQ(got.insertions[0].value, received_spf_value(expected));
    EXPECT_EQ(got.insertions[0].records, "spf");
    EXPECT_EQ(got.insertions[1].index, 0u);
    EXPECT_EQ(got.insertions[1].name, kAuthenticationResultsName);
  }

  // Nothing was checked for a trusted relay: only the Authentication-Results
  // field, as without the key.
  set_client("203.0.113.5");
  connection.sender = "<user@example.org>";
  const MessageAnswer relayed = answer();
  ASSERT_EQ(relayed.insertions.size(), 1u);
  EXPECT_EQ(relayed.insertions[0].value,
            auth_results("none", "trusted relay; not evaluated", "example.org", "203.0.113.5"));
}

TEST_F(EvaluateMessageHeaders, ReceivedSpfThatCannotBeQueuedDefers) {
  settings().received_spf_header = true;
  set_client("192.0.2.10");
  // Unsent bytes leave only 40 bytes of room under the bound, too few for the Received-SPF
  // insertion.
  const std::size_t filler = kOutputQueueBound - 40;
  connection.output.buffer.assign(filler, std::byte{0});
  // The answer is TempFail instead of an Accept without the field.
  EXPECT_EQ(run.answer(connection), MilterResponse::TempFail);
  // The size is unchanged: not even part of an answer was queued.
  EXPECT_EQ(connection.output.buffer.size(), filler);
  const std::vector<std::string> lines = log.take_texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "deferring: could not record the spf result (OutputQueueFull); delivering without it "
            "would misrepresent what was checked.");
}

}  // namespace
}  // namespace tessvane
