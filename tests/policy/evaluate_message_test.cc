// The message policy on a MilterConnection whose fields are set as the codec
// stores them: each verdict with its log lines, header and answer, against a
// loopback DNS responder, real list files in the process-wide holders, and
// the worker's resolver kept across messages until a reload.

#include "policy/evaluate_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/list_holder.h"
#include "config/settings.h"
#include "policy/auth_results.h"
#include "spf/check_host.h"
#include "spf/evaluation.h"
#include "evaluator_run.h"
#include "milter/answer.h"
#include "reply_reader.h"
#include "support/dns_responder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessvane {
namespace {

using testing::deletion_payload;
using testing::queued_replies;
using testing::QueuedReply;

constexpr std::string_view kZone = R"({
  "example.org": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]},
  "mx.example.net": {"TXT": ["v=spf1 ip4:198.51.100.7 ~all"]},
  "broken.example.net": {"TXT": ["v=spf1 include -all"]},
  "macro.example.net": {"TXT": ["v=spf1 exists:%{s}.s.example.net -all"]},
  "postmaster@macro.example.net.s.example.net": {"A": ["127.0.0.2"]}
})";

// The handler's log texts with the elapsed time replaced, since it varies;
// the resolver's debug lines about its cache are left out.
std::vector<std::string> without_elapsed(const std::vector<std::string>& texts) {
  // The handler writes the elapsed time as elapsed=<digits>ms.
  constexpr std::string_view kElapsed = "elapsed=";
  std::vector<std::string> out;
  for (std::string text : texts) {
    // The resolver's cache lines appear because the capture is at Debug level; they are dropped so
    // expectations hold whether or not a lookup was cached.
    if (text.starts_with("dns: cache ")) continue;
    const std::size_t at = text.rfind(kElapsed);
    if (at != std::string::npos) {
      const std::size_t digits = at + kElapsed.size();
      const std::size_t end = text.find_first_not_of("0123456789", digits);
      // Replaced only when at least one digit is followed by "ms": "elapsed=12ms" becomes
      // "elapsed=Nms".
      if (end != digits && end != std::string::npos && text.compare(end, 2, "ms") == 0) {
        text.replace(digits, end - digits, "N");
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

// The SMFIR_INSHEADER reply the handler should have queued for these values.
QueuedReply header_reply(std::string_view result, std::string_view comment, std::string_view domain,
                         std::string_view helo, std::optional<std::string_view> client,
                         std::string_view authserv_id = "localhost") {
  // Builds the insertion body the codec would queue, at index 0, with the same authserv-id,
  // result, comment, domain, HELO name and client.
  Result<std::string> body = insertion_reply_body(
      {0, std::string(kAuthenticationResultsName),
       authentication_results_value(authserv_id, result, comment, domain, helo, client), "spf"});
  EXPECT_TRUE(body.has_value());
  if (!body || body->empty()) return {};
  // The first byte of the body is the reply code and the rest the payload, the split
  // queued_replies makes.
  return {(*body)[0], body->substr(1)};
}

// Loads a list file and makes it the holder's current list; each step must succeed or the test
// stops there.
void publish_list(ListHolder& holder, const std::string& path) {
  Result<AddressList> list = load_address_list(path);
  ASSERT_TRUE(list.has_value());
  Result<ListHolder::Box> box = holder.box(std::move(*list));
  ASSERT_TRUE(box.has_value());
  ASSERT_TRUE(holder.publish(std::move(*box)).has_value());
}

class EvaluateMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dns.running());
    ASSERT_TRUE(dns.set_zone(kZone));
    Settings& s = settings();
    s.nameservers = {"127.0.0.1"};
    s.dns_port = dns.port();
    s.dns_timeout_ms = 1000;
    s.dns_retries = 0;
    // Drops whatever was logged before the test, so texts() starts with this test's lines.
    log.take_texts();
    connection.actions = kSmfifAddHdrs | kSmfifChgHdrs;
    connection.connect_family = '4';
    connection.macros[static_cast<std::size_t>(MacroSlot::QueueId)] = "Q1";
    connection.helo = "mx.example.net";
    connection.sender = "<user@example.org>";
  }
  void TearDown() override {
    // The list holders are process-wide; releasing them keeps this test's lists out of the next
    // one.
    whitelist_holder().release_all();
    trusted_relays_holder().release_all();
    settings() = saved;
  }

  void set_client(std::string text) {
    connection.macros[static_cast<std::size_t>(MacroSlot::ClientAddr)] = std::move(text);
  }
  // Takes the captured lines and masks their elapsed time, so each call sees only lines logged
  // since the last.
  std::vector<std::string> texts() { return without_elapsed(log.take_texts()); }
  std::vector<std::string> queried_names() {
    std::vector<std::string> out;
    // Only the queried names matter here; taking them empties the responder's record of queries.
    for (const testing::LoggedQuery& q : dns.take_queries()) out.push_back(q.name);
    return out;
  }

  const Settings saved = settings();
  testing::DnsResponder dns;
  testing::TempDir dir;
  testing::LogCapture log{Severity::Debug};
  MilterConnection connection{UniqueFd(), {}};
  testing::EvaluatorRun run;
};

TEST_F(EvaluateMessage, LocalSubmissionWithoutClientAddress) {
  // Both 'L' and 'U' families are local submission: result none, no client shown, no header client
  // and no DNS query.
  for (const char family : {'L', 'U'}) {
    // Clears the previous round's output so each round reads only its own replies.
    connection.output = {};
    connection.connect_family = family;
    EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
    EXPECT_EQ(texts(), std::vector<std::string>{
                           "id=Q1 peer=unknown[local] client=- from=user@example.org result=none "
                           "reason=no client IP: local submission elapsed=Nms"});
    const auto replies = queued_replies(connection);
    ASSERT_EQ(replies.size(), 1u);
    const QueuedReply expected = header_reply("none", "no client IP: local submission",
                                              "example.org", "mx.example.net", std::nullopt);
    EXPECT_EQ(replies[0].code, expected.code);
    EXPECT_EQ(replies[0].payload, expected.payload);
  }
  // No query at all: local submission never reaches the resolver.
  EXPECT_TRUE(queried_names().empty());
}

TEST_F(EvaluateMessage, MissingOrMalformedClientAddressIsPermerror) {
  const struct {
    char family;
    std::string macro;
    std::string connect;
    std::string shown;
  } cases[] = {
      {'4', "", "", "-"},
      {'6', "", "", "-"},
      {'4', "not-an-ip", "192.0.2.10", "not-an-ip"},
      {'4', "", "192.0.2.300", "192.0.2.300"},
      {'6', "[2001:db8::1]", "", "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    connection.output = {};
    connection.connect_family = c.family;
    set_client(c.macro);
    connection.connect_address = c.connect;
    EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
    EXPECT_EQ(texts(), std::vector<std::string>{"id=Q1 peer=unknown[local] client=" + c.shown +
                                                " from=user@example.org result=permerror "
                                                "reason=client IP address missing or malformed "
                                                "elapsed=Nms"})
        << c.shown;
    const auto replies = queued_replies(connection);
    ASSERT_EQ(replies.size(), 1u);
    // The header names no client for any of these cases, shown or not on the log line.
    EXPECT_EQ(replies[0].payload,
              header_reply("permerror", "client IP address missing or malformed", "example.org",
                           "mx.example.net", std::nullopt)
                  .payload);
  }
  EXPECT_TRUE(queried_names().empty());
}

TEST_F(EvaluateMessage, TrustedRelayWinsOverWhitelist) {
  publish_list(trusted_relays_holder(), dir.write("relays", "# relays\n203.0.113.0/24\n"));
  publish_list(whitelist_holder(), dir.write("whitelist", "203.0.113.5\n198.51.100.0/24\n"));
  const struct {
    std::string client;
    std::string line_tail;
    std::string result;
    std::string comment;
  } cases[] = {
      {"203.0.113.5", "result=none reason=trusted-relay elapsed=Nms", "none",
       "trusted relay; not evaluated"},
      {"198.51.100.9", "result=pass (whitelisted) elapsed=Nms", "pass", "client is whitelisted"},
  };
  for (const auto& c : cases) {
    connection.output = {};
    set_client(c.client);
    EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
    EXPECT_EQ(texts(), std::vector<std::string>{"id=Q1 peer=unknown[local] client=" + c.client +
                                                " from=user@example.org " + c.line_tail});
    const auto replies = queued_replies(connection);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload,
              header_reply(c.result, c.comment, "example.org", "mx.example.net", c.client).payload);
  }
  // Neither relays nor whitelisted clients cause a DNS query.
  EXPECT_TRUE(queried_names().empty());
}

// SkipAuthenticated: the macros the MTA sent for this message decide, before
// the lists; one left in a slot from an earlier message does not count.
TEST_F(EvaluateMessage, AuthenticatedSendersAreNotEvaluatedWithSkipAuthenticated) {
  publish_list(whitelist_holder(), dir.write("whitelist", "198.51.100.0/24\n"));
  const std::string authenticated = "result=none reason=authenticated elapsed=Nms";
  const struct {
    std::string name;
    bool skip;
    std::string auth_type;
    std::string auth_authen;
    bool sent_for_message;
    std::string client;
    std::string line_tail;
    std::string result;
    std::string comment;
  } cases[] = {
      {"type and user", true, "PLAIN", "alice", true, "203.0.113.1", authenticated, "none",
       "authenticated sender; not evaluated"},
      {"user only", true, "", "alice", true, "203.0.113.1", authenticated, "none",
       "authenticated sender; not evaluated"},
      {"before the whitelist", true, "LOGIN", "", true, "198.51.100.9", authenticated, "none",
       "authenticated sender; not evaluated"},
      {"left from an earlier message", true, "PLAIN", "alice", false, "203.0.113.1",
       "result=fail elapsed=Nms", "fail", ""},
      {"key off", false, "PLAIN", "alice", true, "203.0.113.1", "result=fail elapsed=Nms", "fail",
       ""},
      {"not authenticated", true, "", "", true, "192.0.2.10", "result=pass elapsed=Nms", "pass",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings().skip_authenticated = c.skip;
    connection.output = {};
    set_client(c.client);
    connection.macros[static_cast<std::size_t>(MacroSlot::AuthType)] = c.auth_type;
    connection.macros[static_cast<std::size_t>(MacroSlot::AuthAuthen)] = c.auth_authen;
    // Reset every round, so only the slots of this case count as sent with the message.
    connection.macros_of_message = 0;
    if (c.sent_for_message) {
      for (const MacroSlot slot : {MacroSlot::AuthType, MacroSlot::AuthAuthen}) {
        connection.macros_of_message |= static_cast<std::uint8_t>(1U << static_cast<unsigned>(slot));
      }
    }
    // The test expects by_case[6] to go up by one only for a skipped authenticated sender and
    // by_case[5] by one only for an evaluation.
    const std::uint64_t evaluated_before = run.counters.by_case[5].read();
    const std::uint64_t authenticated_before = run.counters.by_case[6].read();
    EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
    EXPECT_EQ(texts(), std::vector<std::string>{"id=Q1 peer=unknown[local] client=" + c.client +
                                                " from=user@example.org " + c.line_tail});
    const auto replies = queued_replies(connection);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload,
              header_reply(c.result, c.comment, "example.org", "mx.example.net", c.client).payload);
    const bool skipped = c.line_tail == authenticated;
    EXPECT_EQ(run.counters.by_case[6].read() - authenticated_before, skipped ? 1u : 0u);
    EXPECT_EQ(run.counters.by_case[5].read() - evaluated_before, skipped ? 0u : 1u);
  }
  EXPECT_EQ(queried_names(), (std::vector<std::string>{"example.org"}))
      << "the three evaluations share one cached record; no authenticated one asks";
}

// CheckHelo: both identities in one field and on the log line when the
// sender names a domain; none without a lookup for a HELO name that is not a
// domain name; one evaluation and today's field for the null sender.
TEST_F(EvaluateMessage, CheckHeloEvaluatesBothIdentities) {
  settings().check_helo = true;
  // The reason of a record syntax error, the text the broken HELO record's extra log line carries.
  const std::string_view syntax_reason =
      classify_outcome(SpfOutcome::failed(ErrorCode::RecordSyntax)).reason;
  const struct {
    std::string name;
    std::string client;
    std::optional<std::string> helo;
    std::string sender;
    std::string line_tail;
    std::optional<std::string> helo_result;  // none: one result only
    std::vector<std::string> extra_lines;
  } cases[] = {
      {"pass and softfail", "192.0.2.10", "mx.example.net", "<user@example.org>",
       "from=user@example.org result=pass helo_result=softfail", "softfail", {}},
      {"fail and pass", "198.51.100.7", "mx.example.net", "<user@example.org>",
       "from=user@example.org result=fail helo_result=pass", "pass", {}},
      {"address literal", "192.0.2.10", "[192.0.2.1]", "<user@example.org>",
       "from=user@example.org result=pass helo_result=none", "none", {}},
      {"single label", "192.0.2.10", "localhost", "<user@example.org>",
       "from=user@example.org result=pass helo_result=none", "none", {}},
      {"no HELO", "192.0.2.10", std::nullopt, "<user@example.org>",
       "from=user@example.org result=pass helo_result=none", "none", {}},
      {"HELO record broken", "192.0.2.10", "broken.example.net", "<user@example.org>",
       "from=user@example.org result=pass helo_result=permerror", "permerror",
       {"id=Q1 domain=broken.example.net result=permerror reason=" + std::string(syntax_reason)}},
      {"HELO sender is postmaster@HELO", "192.0.2.10", "macro.example.net",
       "<user@example.org>", "from=user@example.org result=pass helo_result=pass", "pass", {}},
      {"null sender: evaluated once", "198.51.100.7", "mx.example.net", "<>",
       "from=- result=pass", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connection.output = {};
    set_client(c.client);
    connection.helo = c.helo.value_or("");
    // helo_received false stands for no HELO at all, shown as unknown.
    connection.helo_received = c.helo.has_value();
    connection.sender = c.sender;
    EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
    std::vector<std::string> lines = {"id=Q1 peer=unknown[local] client=" + c.client + " " +
                                      c.line_tail + " elapsed=Nms"};
    lines.insert(lines.end(), c.extra_lines.begin(), c.extra_lines.end());
    EXPECT_EQ(texts(), lines);
    const auto replies = queued_replies(connection);
    ASSERT_EQ(replies.size(), 1u);
    const std::string helo_shown = c.helo.value_or("unknown");
    if (!c.helo_result) {
      // One result only: the domain and the HELO name in the header are both the HELO name.
      EXPECT_EQ(replies[0].payload,
                header_reply("pass", "", helo_shown, helo_shown, c.client).payload);
      continue;
    }
    const std::string result = c.line_tail.substr(c.line_tail.find(" result=") + 8,
                                                  c.line_tail.find(" helo_result=") -
                                                      c.line_tail.find(" result=") - 8);
    // Two results in one field: the mail-from identity with domain example.org, then the HELO
    // identity with the HELO name.
    const std::vector<SpfResultInfo> both = {
        {result, "", {{"client-ip", c.client}, {"mailfrom", "example.org"}}},
        {*c.helo_result, "", {{"client-ip", c.client}, {"helo", helo_shown}}},
    };
    const Result<std::string> body = insertion_reply_body(
        {0, std::string(kAuthenticationResultsName),
         authentication_results_value("localhost", both), "spf"});
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(replies[0].payload, body->substr(1));
  }
  // The HELO names that are not domain names were never asked about.
  for (const std::string& name : queried_names()) {
    EXPECT_TRUE(name == "example.org" || name == "mx.example.net" ||
                name == "broken.example.net" || name == "macro.example.net" ||
                name == "postmaster@macro.example.net.s.example.net")
        << name;
  }
  // Warm: both identities come from the cache, so the HELO evaluation costs
  // no query at all.
  connection.output = {};
  set_client("192.0.2.10");
  connection.helo = "mx.example.net";
  connection.sender = "<user@example.org>";
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  // Same inputs as the first case: the same softfail, answered from the cache.
  EXPECT_EQ(texts(), std::vector<std::string>{"id=Q1 peer=unknown[local] client=192.0.2.10 "
                                              "from=user@example.org result=pass "
                                              "helo_result=softfail elapsed=Nms"});
  EXPECT_TRUE(queried_names().empty());
}

TEST_F(EvaluateMessage, EvaluatedResultsAreAcceptedWithTheirHeader) {
  const struct {
    std::string client;
    std::string result;
  } cases[] = {
      {"192.0.2.10", "pass"},
      {"203.0.113.1", "fail"},
      {"2001:db8::1", "fail"},
  };
  for (const auto& c : cases) {
    connection.output = {};
    set_client(c.client);
    EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
    EXPECT_EQ(texts(), std::vector<std::string>{"id=Q1 peer=unknown[local] client=" + c.client +
                                                " from=user@example.org result=" + c.result +
                                                " elapsed=Nms"});
    const auto replies = queued_replies(connection);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload,
              header_reply(c.result, "", "example.org", "mx.example.net", c.client).payload);
  }
}

TEST_F(EvaluateMessage, Ipv4MappedClientIsEvaluatedAsIpv4ButShownAsReceived) {
  set_client("::ffff:192.0.2.10");
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  EXPECT_EQ(texts(), std::vector<std::string>{"id=Q1 peer=unknown[local] client=::ffff:192.0.2.10 "
                                              "from=user@example.org result=pass elapsed=Nms"});
  const auto replies = queued_replies(connection);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload,
            header_reply("pass", "", "example.org", "mx.example.net", "::ffff:192.0.2.10").payload);
}

TEST_F(EvaluateMessage, NullSenderEvaluatesHeloOrUnknown) {
  set_client("198.51.100.7");
  // With the null sender the HELO name is the evaluated domain; mx.example.net passes
  // 198.51.100.7.
  connection.sender = "<>";
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  EXPECT_EQ(texts(), std::vector<std::string>{
                         "id=Q1 peer=unknown[local] client=198.51.100.7 from=- result=pass "
                         "elapsed=Nms"});
  EXPECT_EQ(queried_names(), std::vector<std::string>{"mx.example.net"});
  auto replies = queued_replies(connection);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload,
            header_reply("pass", "", "mx.example.net", "mx.example.net", "198.51.100.7").payload);

  connection.output = {};
  connection.helo.clear();
  // Both cleared: the domain becomes unknown, which is queried and has no record, so the result is
  // none.
  connection.sender.clear();  // no MAIL FROM stored at all: also the null sender
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  EXPECT_EQ(queried_names(), std::vector<std::string>{"unknown"});
  replies = queued_replies(connection);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload,
            header_reply("none", "", "unknown", "unknown", "198.51.100.7").payload);
}

TEST_F(EvaluateMessage, SenderEndingInAtSignIsNoneWithoutDns) {
  set_client("192.0.2.10");
  // Nothing follows the at sign, so the domain is empty: result none without a query, and the
  // header's domain is empty.
  connection.sender = "<user@>";
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  EXPECT_EQ(texts(), std::vector<std::string>{"id=Q1 peer=unknown[local] client=192.0.2.10 "
                                              "from=user@ result=none elapsed=Nms"});
  EXPECT_TRUE(queried_names().empty());
  const auto replies = queued_replies(connection);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload,
            header_reply("none", "", "", "mx.example.net", "192.0.2.10").payload);
}

TEST_F(EvaluateMessage, TimeBudget) {
  set_client("192.0.2.10");
  settings().max_evaluation_ms = 0;  // no budget
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  EXPECT_EQ(texts(), std::vector<std::string>{"id=Q1 peer=unknown[local] client=192.0.2.10 "
                                              "from=user@example.org result=pass elapsed=Nms"});
  connection.output = {};
  // A negative budget means a deadline already past, so evaluation stops with temperror and a
  // second line gives the reason.
  settings().max_evaluation_ms = -1;  // a deadline already past
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  EXPECT_EQ(texts(),
            (std::vector<std::string>{
                "id=Q1 peer=unknown[local] client=192.0.2.10 from=user@example.org "
                "result=temperror elapsed=Nms",
                "id=Q1 domain=example.org result=temperror reason=evaluation exceeded its time "
                "budget (RFC 7208 4.6.4)"}));
  const auto replies = queued_replies(connection);
  ASSERT_EQ(replies.size(), 1u);
  // The reason goes only to the log, not into the header.
  EXPECT_EQ(replies[0].payload,
            header_reply("temperror", "", "example.org", "mx.example.net", "192.0.2.10").payload);
}

TEST_F(EvaluateMessage, PeerQueueIdAndSenderAreSanitizedInTheLog) {
  set_client("192.0.2.10");
  // The space in the daemon name becomes an underscore, as the tab in the sender does; an empty
  // queue id is shown as "-".
  connection.macros[static_cast<std::size_t>(MacroSlot::DaemonName)] = "mta one";
  connection.macros[static_cast<std::size_t>(MacroSlot::QueueId)].clear();
  connection.set_peer_label("127.0.0.1:2525");
  connection.sender = "<us\ter@example.org>";
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  EXPECT_EQ(texts(), std::vector<std::string>{"id=- peer=mta_one[127.0.0.1:2525] "
                                              "client=192.0.2.10 from=us_er@example.org "
                                              "result=pass elapsed=Nms"});
}

TEST_F(EvaluateMessage, ForgedHeadersAreDeletedBeforeTheVerdictHeader) {
  settings().authserv_id = "mx.example";
  set_client("192.0.2.10");
  // Only the first and fourth claim mx.example, whose match is case-insensitive, and report spf;
  // the dkim one and the one claiming mx.example.org stay.
  connection.headers = {{"Authentication-Results", "MX.EXAMPLE; spf=pass"},
                        {"Authentication-Results", "mx.example; dkim=pass"},
                        {"Authentication-Results", "mx.example.org; spf=pass"},
                        {"Authentication-Results", "mx.example; spf=fail"}};
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  auto replies = queued_replies(connection);
  // Two deletions and the verdict header.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].code, 'm');
  // Per-name indices, higher first: deleting index 4 before index 1 keeps index 1 pointing at the
  // same field.
  EXPECT_EQ(replies[0].payload, deletion_payload(4));
  EXPECT_EQ(replies[1].payload, deletion_payload(1));
  EXPECT_EQ(replies[2].payload,
            header_reply("pass", "", "example.org", "mx.example.net", "192.0.2.10", "mx.example")
                .payload);
  EXPECT_EQ(texts().front(),
            "id=Q1 removed 2 forged Authentication-Results header(s) claiming authserv-id "
            "mx.example");

  // With StripAuthResults every claiming header goes, whatever it reports:
  // here the two that the MTA kept.
  settings().strip_auth_results = true;
  // With StripAuthResults the dkim field claiming mx.example, index 1 here, goes too; the
  // mx.example.org field stays.
  connection.headers = {{"Authentication-Results", "mx.example; dkim=pass"},
                        {"Authentication-Results", "mx.example.org; spf=pass"}};
  connection.output = {};
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  replies = queued_replies(connection);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].payload, deletion_payload(1));
  EXPECT_EQ(replies[1].code, 'i');
}

TEST_F(EvaluateMessage, WithoutChgHdrsForgedHeadersStayAndTheAnswerIsAccept) {
  // Only adding headers is granted, so the forged field cannot be deleted; the header is still
  // inserted and the answer is Accept.
  connection.actions = kSmfifAddHdrs;
  set_client("192.0.2.10");
  connection.headers = {{"Authentication-Results", "localhost; spf=pass"}};
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  const auto replies = queued_replies(connection);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].code, 'i');
  EXPECT_EQ(connection.headers.size(), 1u);
  EXPECT_EQ(texts().front(),
            "cannot remove 1 forged Authentication-Results header(s) claiming "
            "authserv-id localhost: MTA did not grant SMFIF_CHGHDRS");
}

TEST_F(EvaluateMessage, FullOutputQueueDefersButKeepsTheQueuedDeletion) {
  set_client("192.0.2.10");
  connection.headers = {{"Authentication-Results", "localhost; spf=pass"}};
  // Unsent bytes that leave room for the 33-byte deletion, not for the
  // verdict header after it.
  const std::size_t filler = kOutputQueueBound - 33 - 40;
  connection.output.buffer.assign(filler, std::byte{0});
  // The answer is TempFail although a deletion was queued.
  EXPECT_EQ(run.answer(connection), MilterResponse::TempFail);
  EXPECT_EQ(connection.output.buffer.size(), filler + 33);
  const std::string_view tail = as_text(std::span(connection.output.buffer)).substr(filler);
  // substr(4) skips the length word, leaving the 'm' code and the payload of the deletion of index
  // 1.
  EXPECT_EQ(tail.substr(4), "m" + deletion_payload(1));
  const std::vector<std::string> lines = texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "deferring: could not record the spf result (OutputQueueFull); delivering without it "
            "would misrepresent what was checked.");
}

TEST_F(EvaluateMessage, ResolverIsReusedUntilTheReloadHook) {
  set_client("192.0.2.10");
  // The resolver is built on the first message, not when the evaluator is made.
  EXPECT_FALSE(run.evaluator.resolver_built());
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  EXPECT_EQ(queried_names(), std::vector<std::string>{"example.org"});
  EXPECT_TRUE(run.evaluator.resolver_built());

  connection.output = {};
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  // No query: the record of example.org is still cached by the same resolver.
  EXPECT_TRUE(queried_names().empty()) << "the second message is answered from the cache";

  log.take_texts();
  // reload drops the resolver, so the next message builds a new one with an empty cache and
  // queries again.
  run.evaluator.reload();
  EXPECT_EQ(log.take_texts(), std::vector<std::string>{"worker: config reload acknowledged"});
  EXPECT_FALSE(run.evaluator.resolver_built());
  connection.output = {};
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  EXPECT_EQ(queried_names(), std::vector<std::string>{"example.org"});
}

TEST_F(EvaluateMessage, UnusableNameserverIsTemperrorWithItsMessage) {
  // A host name is not a usable nameserver address; reload makes the evaluator build its resolver
  // from these settings.
  settings().nameservers = {"ns.example.org"};
  run.evaluator.reload();
  log.take_texts();
  set_client("192.0.2.10");
  EXPECT_EQ(run.answer(connection), MilterResponse::Accept);
  // The resolver's error comes first, then the message is logged as a temperror with the
  // transient-DNS reason.
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "DNS resolver: invalid nameserver address",
                         "id=Q1 peer=unknown[local] client=192.0.2.10 from=user@example.org "
                         "result=temperror elapsed=Nms",
                         "id=Q1 domain=example.org result=temperror reason=DNS lookup failed "
                         "transiently (RFC 7208 4.4)"}));
}

}  // namespace
}  // namespace tessvane

namespace tessvane {
namespace {

// AuthResultsProperties = registered: each verdict case names only
// smtp.mailfrom, the client address moving into the comment; the null
// sender's identity is postmaster at the HELO name (RFC 7208 2.4).
TEST_F(EvaluateMessage, RegisteredPropertiesForEveryVerdictCase) {
  settings().auth_results_properties = ResultProperties::Registered;
  publish_list(trusted_relays_holder(), dir.write("relays", "203.0.113.0/24\n"));
  publish_list(whitelist_holder(), dir.write("whitelist", "198.51.100.9\n2001:db8:1::/48\n"));
  const struct {
    std::string_view name;
    char family;
    std::string client;
    std::string sender;
    std::string helo;
    std::string value;
  } cases[] = {
      {"evaluated IPv4", '4', "192.0.2.10", "<user@example.org>", "mx.example.net",
       "localhost;\r\n\tspf=pass (client-ip 192.0.2.10) smtp.mailfrom=example.org"},
      {"evaluated IPv6", '6', "2001:db8::1", "<user@example.org>", "mx.example.net",
       "localhost;\r\n\tspf=fail (client-ip 2001:db8::1) smtp.mailfrom=example.org"},
      {"whitelisted IPv4", '4', "198.51.100.9", "<user@example.org>", "mx.example.net",
       "localhost;\r\n\tspf=pass (client is whitelisted; client-ip 198.51.100.9)\r\n\t"
       "smtp.mailfrom=example.org"},
      {"whitelisted IPv6", '6', "2001:db8:1::25", "<user@example.org>", "mx.example.net",
       "localhost;\r\n\tspf=pass (client is whitelisted; client-ip 2001:db8:1::25)\r\n\t"
       "smtp.mailfrom=example.org"},
      {"trusted relay", '4', "203.0.113.5", "<user@example.org>", "mx.example.net",
       "localhost;\r\n\tspf=none (trusted relay; not evaluated; client-ip 203.0.113.5)\r\n\t"
       "smtp.mailfrom=example.org"},
      {"local submission", 'L', "", "<user@example.org>", "mx.example.net",
       "localhost;\r\n\tspf=none (no client IP: local submission) smtp.mailfrom=example.org"},
      {"malformed address", '4', "not-an-ip", "<user@example.org>", "mx.example.net",
       "localhost;\r\n\tspf=permerror (client IP address missing or malformed)\r\n\t"
       "smtp.mailfrom=example.org"},
      {"null sender", '4', "198.51.100.7", "<>", "mx.example.net",
       "localhost;\r\n\tspf=pass (client-ip 198.51.100.7) "
       "smtp.mailfrom=postmaster@mx.example.net"},
      {"null sender, whitelisted", '4', "198.51.100.9", "<>", "mx.example.net",
       "localhost;\r\n\tspf=pass (client is whitelisted; client-ip 198.51.100.9)\r\n\t"
       "smtp.mailfrom=postmaster@mx.example.net"},
      {"null sender without HELO name", '4', "198.51.100.7", "", "",
       "localhost;\r\n\tspf=none (client-ip 198.51.100.7) smtp.mailfrom=postmaster@unknown"},
      {"sender ending in an at sign", '4', "192.0.2.10", "<user@>", "mx.example.net",
       "localhost;\r\n\tspf=none (client-ip 192.0.2.10) smtp.mailfrom=\"\""},
  };
  for (const auto& c : cases) {
    connection.connect_family = c.family;
    set_client(c.client);
    connection.sender = c.sender;
    connection.helo = c.helo;
    // evaluate is called directly, so output is never cleared between cases here.
    const MessageAnswer answer = run.evaluate(message_view(connection));
    EXPECT_EQ(answer.response, MessageResponse::Accept) << c.name;
    ASSERT_EQ(answer.insertions.size(), 1u) << c.name;
    EXPECT_EQ(answer.insertions[0].name, "Authentication-Results") << c.name;
    EXPECT_EQ(answer.insertions[0].value, c.value) << c.name;
  }
}

// StripReceivedSpf: the Received-SPF fields that arrived go before the
// verdict header is inserted, except a trusted relay's; off, they all stay.
TEST_F(EvaluateMessage, ArrivedReceivedSpfFieldsGoUnlessFromATrustedRelay) {
  publish_list(trusted_relays_holder(), dir.write("relays", "203.0.113.0/24\n"));
  publish_list(whitelist_holder(), dir.write("whitelist", "198.51.100.9\n"));
  const struct {
    std::string_view name;
    bool strip;
    char family;
    std::string client;
    std::vector<std::uint32_t> deleted;
  } cases[] = {
      {"off", false, '4', "192.0.2.10", {}},
      {"evaluated", true, '4', "192.0.2.10", {3, 2, 1}},
      {"evaluated over IPv6", true, '6', "2001:db8::1", {3, 2, 1}},
      {"whitelisted", true, '4', "198.51.100.9", {3, 2, 1}},
      {"local submission", true, 'L', "", {3, 2, 1}},
      {"trusted relay keeps its fields", true, '4', "203.0.113.5", {}},
  };
  for (const auto& c : cases) {
    settings().strip_received_spf = c.strip;
    // Clears the previous case's output so replies hold only this case.
    connection.output = {};
    connection.connect_family = c.family;
    set_client(c.client);
    connection.headers = {{"Received-SPF", "pass (forged) client-ip=192.0.2.10;"},
                          {"Authentication-Results", "localhost; spf=pass"},
                          {"Subject", "hello"},
                          {"Received-SPF", "Pass"},
                          {"Received-SPF", "fail"}};
    // The forged Authentication-Results field always goes; the Received-SPF
    // deletions follow it, and the verdict header comes last.
    EXPECT_EQ(run.answer(connection), MilterResponse::Accept) << c.name;
    const auto replies = queued_replies(connection);
    // The Authentication-Results deletion, the Received-SPF deletions and the verdict header.
    ASSERT_EQ(replies.size(), 2 + c.deleted.size()) << c.name;
    EXPECT_EQ(replies[0].payload, deletion_payload(1)) << c.name;
    for (std::size_t i = 0; i < c.deleted.size(); ++i) {
      EXPECT_EQ(replies[1 + i].code, 'm') << c.name;
      EXPECT_EQ(replies[1 + i].payload, deletion_payload(c.deleted[i], "Received-SPF")) << c.name;
    }
    EXPECT_EQ(replies.back().code, 'i') << c.name;
    const std::vector<std::string> lines = texts();
    // The removal is logged once with its count, and only when fields were deleted.
    const bool logged =
        std::ranges::find(lines,
                          "id=Q1 removed 3 Received-SPF header(s) that arrived with the "
                          "message") != lines.end();
    EXPECT_EQ(logged, !c.deleted.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tessvane
