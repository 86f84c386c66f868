// What AuthResultsReason adds to the answer of the message policy, against
// a loopback DNS responder; with the key at its default the answer is the
// one evaluate_message_test.cc checks.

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
#include "support/dns_responder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessvane {
namespace {

constexpr std::string_view kZone = R"({
  "example.org": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]},
  "broken.example": {"TXT": ["v=spf1 ip4:192.0.2.0/24 include -all"]}
})";
constexpr std::string_view kHelo = "mx.example.net";
constexpr std::string_view kReasonKey = " reason=";

// The reason a log line gives, or empty.
std::string logged_reason(const std::vector<std::string>& lines) {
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
  void SetUp() override {
    ASSERT_TRUE(dns.running());
    ASSERT_TRUE(dns.set_zone(kZone));
    Settings& s = settings();
    s.nameservers = {"127.0.0.1"};
    s.dns_port = dns.port();
    s.dns_timeout_ms = 1000;
    s.dns_retries = 0;
    s.authserv_id = "mx.example.com";
    connection.actions = kSmfifAddHdrs | kSmfifChgHdrs;
    connection.connect_family = '4';
    connection.macros[static_cast<std::size_t>(MacroSlot::QueueId)] = "Q1";
    connection.helo = std::string(kHelo);
    connection.sender = "<user@example.org>";
  }
  void TearDown() override {
    whitelist_holder().release_all();
    trusted_relays_holder().release_all();
    settings() = saved;
  }

  void set_client(std::string text) {
    connection.macros[static_cast<std::size_t>(MacroSlot::ClientAddr)] = std::move(text);
  }
  MessageAnswer answer() { return run.evaluate(message_view(connection)); }

  const Settings saved = settings();
  testing::DnsResponder dns;
  testing::TempDir dir;
  testing::LogCapture log{Severity::Info};
  MilterConnection connection{UniqueFd(), {}};
  testing::EvaluatorRun run;
};

std::string auth_results(std::string_view result, std::string_view comment,
                         std::string_view domain, std::optional<std::string_view> client) {
  return authentication_results_value("mx.example.com", result, comment, domain, kHelo, client);
}

TEST_F(EvaluateMessageHeaders, ReasonOfAnErrorIsTheCommentOnlyWhenAsked) {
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
  for (const bool reason_key : {false, true}) {
    settings().auth_results_reason = reason_key;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.result + (reason_key ? " with AuthResultsReason" : " without"));
      connection.sender = c.sender;
      settings().max_evaluation_ms = c.max_evaluation_ms;
      const MessageAnswer got = answer();
      const std::string reason = logged_reason(log.take_texts());
      EXPECT_EQ(reason.empty(), c.result == "pass") << reason;
      ASSERT_EQ(got.insertions.size(), 1u);
      EXPECT_EQ(got.insertions[0].name, kAuthenticationResultsName);
      // The header's comment is the log's reason, byte for byte.
      EXPECT_EQ(got.insertions[0].value,
                auth_results(c.result, reason_key ? reason : "", c.domain, "192.0.2.10"));
    }
  }
}

}  // namespace
}  // namespace tessvane
