#include "dns/resolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "support/dns_responder.h"
#include "support/log_capture.h"

namespace tessvane {
namespace {

using testing::DnsResponder;
using testing::LogCapture;
using testing::LoggedQuery;

constexpr const char* kFirst = "127.0.0.1";
constexpr const char* kSecond = "127.0.0.2";
// Short, so that tests with silent servers end quickly.
constexpr std::uint32_t kShortTimeoutMs = 150;

const std::string kAddress1("\xc0\x00\x02\x01", 4);  // 192.0.2.1
const std::string kAddress2("\xc0\x00\x02\x02", 4);

std::vector<std::string> servers_of(const std::vector<LoggedQuery>& queries) {
  std::vector<std::string> servers;
  for (const auto& q : queries) servers.push_back(cat(q.server, "/", q.transport));
  return servers;
}

// Keeps, in order, the log lines that start with prefix.
std::vector<std::string> texts_with(const std::vector<std::string>& texts,
                                    std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (t.starts_with(prefix)) out.push_back(t);
  }
  return out;
}

// Two loopback nameservers on one port, answering from one zone.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(responder_.running());
    ASSERT_TRUE(responder_.set_zone(R"({
      "a.test": {"A": ["192.0.2.1", {"value": "192.0.2.2", "ttl": 60}]},
      "b.test": {"A": ["192.0.2.1"]},
      "c.test": {"A": ["192.0.2.1"]},
      "txt.test": {"TXT": [["v=spf1 ", "-all"]]},
      "nodata.test": {"MX": [[10, "mx.test"]]},
      "gone.test": {"rcode": 3}})"));
  }

  // Defaults to no retries and the short time-out. Every address uses the responder's single port.
  ResolverConfig config(std::vector<std::string> servers, std::uint8_t retries = 0,
                        std::uint32_t timeout_ms = kShortTimeoutMs) {
    ResolverConfig c;
    c.nameservers = std::move(servers);
    c.port = responder_.port();
    c.timeout_ms = timeout_ms;
    c.retries = retries;
    return c;
  }

  // A failed build is reported through error_name before the result is taken.
  Resolver build(const ResolverConfig& c) {
    auto resolver = Resolver::build(c);
    EXPECT_TRUE(resolver) << error_name(resolver.error());
    return std::move(*resolver);
  }

  DnsResponder responder_{{kFirst, kSecond}};
};

TEST_F(ResolverTest, AnswersWithEveryRecordAndCachesThePositiveAnswer) {
  Resolver resolver = build(config({kFirst}));
  // The owner keeps the spelling asked for. The zone entry without its own TTL comes back with
  // 300.
  const auto answer = resolver.query("A.Test", kTypeA);
  ASSERT_TRUE(answer) << error_name(answer.error());
  ASSERT_EQ(answer->records.size(), 2u);
  EXPECT_EQ(answer->records[0], (ResourceRecord{"A.Test", kAddress1, 300, kTypeA}));
  EXPECT_EQ(answer->records[1], (ResourceRecord{"A.Test", kAddress2, 60, kTypeA}));

  const auto queries = responder_.take_queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].name, "A.Test");  // case reaches the wire unchanged
  EXPECT_EQ(queries[0].type, kTypeA);
  EXPECT_EQ(queries[0].edns_size, 1232);
  EXPECT_EQ(queries[0].transport, "udp");

  // Lower case finds the entry stored for "A.Test", so the cache key ignores case, and nothing
  // reaches the responder.
  const auto again = resolver.query("a.test", kTypeA);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->records, answer->records);
  EXPECT_TRUE(responder_.take_queries().empty());
}

TEST_F(ResolverTest, TxtStringsAreJoined) {
  Resolver resolver = build(config({kFirst}));
  const auto txt = resolver.query("txt.test", kTypeTxt);
  ASSERT_TRUE(txt);
  ASSERT_EQ(txt->records.size(), 1u);
  EXPECT_EQ(txt->records[0].data, "v=spf1 -all");
}

TEST_F(ResolverTest, SilentServerCostsOneAttemptAndIsThenAskedLast) {
  // The first server never replies, whatever it is sent.
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.1", "silent": true, "always": true})"));
  // The configured time-out is long: the silent server costs its RTO, not it.
  Resolver resolver = build(config({kFirst, kSecond}, 2, 5000));
  // Even with retries 2, the lookup sent one datagram to each server, because the second answered.
  ASSERT_TRUE(resolver.query("a.test", kTypeA));
  auto queries = responder_.take_queries();
  EXPECT_EQ(servers_of(queries), (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.2/udp"}));

  // The rotation would start at the silent server again, but it failed an
  // attempt and is in back-off: the answering server is asked first.
  for (const char* name : {"b.test", "c.test"}) {
    ASSERT_TRUE(resolver.query(name, kTypeA));
    // Plain rotation would alternate. Back-off keeps the silent server last, the second answers
    // first, and the first is never reached.
    EXPECT_EQ(servers_of(responder_.take_queries()), std::vector<std::string>{"127.0.0.2/udp"});
  }
}

TEST_F(ResolverTest, ClosedPortIsAFailedAttemptAndTheServerIsAskedLast) {
  // Nothing listens on 127.0.0.3 at the responder's port: the kernel answers
  // the attempt with "port unreachable".
  Resolver resolver = build(config({"127.0.0.3", kFirst}, 2, 5000));
  for (const char* name : {"a.test", "b.test"}) {
    const auto answer = resolver.query(name, kTypeA);
    ASSERT_TRUE(answer) << name << ": " << error_name(answer.error());
  }
  // A closed port leaves nothing in the responder's log, so only the answering server appears,
  // once for each lookup.
  EXPECT_EQ(servers_of(responder_.take_queries()),
            (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.1/udp"}));
  Resolver alone = build(config({"127.0.0.3"}, 2, 5000));
  // When every attempt meets a closed port, the lookup ends as DnsTimeout, not with an error of
  // its own.
  EXPECT_EQ(alone.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
}

TEST_F(ResolverTest, RetriesGoRoundTheServersEachOnASocketOfItsOwn) {
  ASSERT_TRUE(responder_.add_action(R"({"silent": true, "always": true})"));
  // retries 1 means two rounds over both servers: four attempts in all.
  Resolver resolver = build(config({kFirst, kSecond}, 1));
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
  const auto queries = responder_.take_queries();
  EXPECT_EQ(servers_of(queries), (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.2/udp",
                                                           "127.0.0.1/udp", "127.0.0.2/udp"}));
  ASSERT_EQ(queries.size(), 4u);
  std::vector<std::uint16_t> ports;
  for (const auto& q : queries) {
    EXPECT_EQ(q.id, queries[0].id);  // one query, sent four times
    ports.push_back(q.client_port);
  }
  std::sort(ports.begin(), ports.end());
  // After sorting, std::unique returning end() means no two attempts shared a source port.
  EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end());
}

TEST_F(ResolverTest, ReplyToAnEarlierAttemptIsTakenWhileTheLookupWaits) {
  // A recursive resolver that answers the first request late and never
  // answers the retransmissions: the late reply still ends the lookup.
  ASSERT_TRUE(responder_.add_action(R"({"delay_ms": 1500})"));
  ASSERT_TRUE(responder_.add_action(R"({"silent": true, "always": true})"));
  // Attempts at about 0, 0.4 and 1.2 s; the lookup would give up at 2.2 s.
  Resolver resolver = build(config({kFirst}, 2, 1000));
  // The late reply to the first attempt still ends the lookup, after later attempts have gone out.
  const auto answer = resolver.query("b.test", kTypeA);
  ASSERT_TRUE(answer) << error_name(answer.error());
  EXPECT_EQ(answer->records.size(), 1u);
  EXPECT_EQ(servers_of(responder_.take_queries()),
            (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.1/udp", "127.0.0.1/udp"}));
}

TEST_F(ResolverTest, AResolverThatDropsAnOldRequestIsAskedAgainWhileTheLookupWaits) {
  // Unbound still looking a name up drops its reply to a request it has held
  // for 1.9 s: the first request goes unanswered, a younger copy is answered.
  ASSERT_TRUE(responder_.add_action(R"({"silent": true})"));
  // With no retries there is one attempt, yet two datagrams reach the server.
  Resolver resolver = build(config({kFirst}, 0, 5000));
  const auto answer = resolver.query("b.test", kTypeA);
  ASSERT_TRUE(answer) << error_name(answer.error());
  EXPECT_EQ(answer->records.size(), 1u);
  const auto queries = responder_.take_queries();
  ASSERT_EQ(servers_of(queries), (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.1/udp"}));
  EXPECT_EQ(queries[0].id, queries[1].id);  // the same question, from another port
  EXPECT_NE(queries[0].client_port, queries[1].client_port);
}

TEST_F(ResolverTest, ReSendsAreNoAttemptsAndDoNotMoveTheDeadline) {
  ASSERT_TRUE(responder_.add_action(R"({"silent": true, "always": true})"));
  // One attempt; the lookup waits 2 s for it, with one re-send a second in.
  Resolver resolver = build(config({kFirst}, 0, 2000));
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
  // Two datagrams: the attempt and its re-send. The re-send is not charged to retries 0.
  EXPECT_EQ(servers_of(responder_.take_queries()),
            (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.1/udp"}));
}

TEST_F(ResolverTest, AnAnsweringServerMovesTheRotationOn) {
  Resolver resolver = build(config({kFirst, kSecond}));
  ASSERT_TRUE(resolver.query("a.test", kTypeA));
  ASSERT_TRUE(resolver.query("b.test", kTypeA));
  ASSERT_TRUE(resolver.query("c.test", kTypeA));
  // Each lookup starts one server past the one that answered the lookup before it: 1, 2, 1.
  EXPECT_EQ(servers_of(responder_.take_queries()),
            (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.2/udp", "127.0.0.1/udp"}));
}

TEST_F(ResolverTest, ServerFailureThenSilenceGivesTheHeldFailure) {
  LogCapture log;
  // A one-shot RCODE 2 comes from the first server while the second stays silent.
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.1", "rcode": 2})"));
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.2", "silent": true, "always": true})"));
  Resolver resolver = build(config({kFirst, kSecond}));
  // The held server failure wins over the second server's silence, which alone would give a
  // timeout.
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsServerFailure);
  const auto texts = log.take_texts();
  EXPECT_EQ(texts_with(texts, "dns: 127.0.0.1 returned"),
            std::vector<std::string>{"dns: 127.0.0.1 returned rcode=2, trying next server"});
  EXPECT_EQ(
      texts_with(texts, "dns: a.test refused"),
      std::vector<std::string>{"dns: a.test refused, rcode=server_failure from all nameservers"});
  // A lookup ending on a held failure logs the refused line instead of the "dns: query ... failed"
  // line.
  EXPECT_TRUE(texts_with(texts, "dns: query").empty());
  EXPECT_EQ(servers_of(responder_.take_queries()),
            (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.2/udp"}));

  // A server_failure negative entry answers the same question at once.
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsServerFailure);
  EXPECT_TRUE(log.contains("dns: cache negative hit a.test kind=server_failure"));
  EXPECT_TRUE(responder_.take_queries().empty());
}

TEST_F(ResolverTest, RefusedEverywhereIsAServerFailureNotATimeout) {
  LogCapture log;
  // Both servers answer every query with RCODE 5, and retries are 2.
  ASSERT_TRUE(responder_.add_action(R"({"rcode": 5, "always": true})"));
  Resolver resolver = build(config({kFirst, kSecond}, 2));
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsServerFailure);
  const auto texts = log.take_texts();
  EXPECT_EQ(texts_with(texts, "dns: 127.0.0."),
            (std::vector<std::string>{"dns: 127.0.0.1 returned rcode=5, trying next server",
                                      "dns: 127.0.0.2 returned rcode=5, trying next server"}));
  EXPECT_EQ(texts_with(texts, "dns: a.test refused"),
            std::vector<std::string>{"dns: a.test refused, rcode=refused from all nameservers"});
  // No further attempts on a server that refused.
  EXPECT_EQ(responder_.take_queries().size(), 2u);
}

struct RcodeCase {
  unsigned rcode;
  ErrorCode error;
  const char* warning;  // nullptr: no refused warning
};

// Reuses ResolverTest's fixture and zone, with the RCODE both servers send as the parameter.
class ResolverRcode : public ResolverTest, public ::testing::WithParamInterface<RcodeCase> {};

TEST_P(ResolverRcode, OutcomeByResponseCode) {
  LogCapture log;
  ASSERT_TRUE(responder_.add_action(cat(R"({"rcode": )", GetParam().rcode, "}")));
  Resolver resolver = build(config({kFirst, kSecond}));
  // Unlike RCODE 2 and 5, these codes end the lookup at the first reply. 3 ends it as a name
  // error, the rest as a server failure with the refused warning.
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), GetParam().error);
  const auto refused = texts_with(log.take_texts(), "dns: a.test refused");
  if (GetParam().warning) {
    EXPECT_EQ(refused, std::vector<std::string>{GetParam().warning});
  } else {
    EXPECT_TRUE(refused.empty());
  }
  // Accepted from the first server: no second server asked.
  EXPECT_EQ(responder_.take_queries().size(), 1u);
  // The outcome is cached either way.
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), GetParam().error);
  EXPECT_TRUE(responder_.take_queries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolverRcode,
    ::testing::Values(RcodeCase{3, ErrorCode::DnsNameError, nullptr},
                      RcodeCase{1, ErrorCode::DnsServerFailure,
                                "dns: a.test refused, rcode=format_error from all nameservers"},
                      RcodeCase{4, ErrorCode::DnsServerFailure,
                                "dns: a.test refused, rcode=not_implemented from all nameservers"},
                      RcodeCase{6, ErrorCode::DnsServerFailure,
                                "dns: a.test refused, rcode=rcode6 from all nameservers"},
                      RcodeCase{15, ErrorCode::DnsServerFailure,
                                "dns: a.test refused, rcode=rcode15 from all nameservers"}));

// The authority records of a server for the zone "test" that does not
// recurse: its NS record (a referral) and its SOA (a real empty answer).
constexpr const char* kTestNs = "0474657374000002000100000e100009026e73047465737400";
constexpr const char* kTestSoa =
    "0474657374000006000100000e100025026e7304746573740001680474657374000000000100000002000000"
    "030000000400000005";

TEST_F(ResolverTest, ReferralIsNoAnswerAndIsNotCachedButAnEmptyAnswerWithSoaIsOne) {
  struct Case {
    const char* label;
    std::string action;
    bool referral;
  };
  // Each action holds back the zone's records and puts the hex records in authority. All cases but
  // the last also clear AA. authority_count 2 announces both records of the third case.
  const Case cases[] = {
      {"referral", cat(R"({"zone_records": false, "aa_clear": true, "authority_hex": ")", kTestNs,
                       R"("})"),
       true},
      {"nodata from a recursive resolver",
       cat(R"({"zone_records": false, "aa_clear": true, "authority_hex": ")", kTestSoa, R"("})"),
       false},
      {"nodata with NS and SOA",
       cat(R"({"zone_records": false, "aa_clear": true, "authority_count": 2, "authority_hex": ")",
           kTestSoa, kTestNs, R"("})"),
       false},
      {"authoritative empty answer with NS",
       cat(R"({"zone_records": false, "authority_hex": ")", kTestNs, R"("})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    ASSERT_TRUE(responder_.add_action(c.action));
    // A fresh resolver for each case, so no cache entry or recursion state carries over.
    Resolver resolver = build(config({kFirst}));
    const auto answer = resolver.query("a.test", kTypeTxt);
    if (c.referral) {
      ASSERT_FALSE(answer);
      // A referral is a transient failure, neither an empty answer nor a name error.
      EXPECT_EQ(answer.error(), ErrorCode::DnsTransient);
      EXPECT_TRUE(log.contains(
          "dns: a.test got a referral from 127.0.0.1, not an answer: it does not recurse"));
    } else {
      ASSERT_TRUE(answer) << error_name(answer.error());
      EXPECT_TRUE(answer->records.empty());
      EXPECT_FALSE(log.contains("referral"));
    }
    // Neither is cached: the same question goes out again and gets the
    // zone's own (empty, authoritative) answer.
    const auto again = resolver.query("a.test", kTypeTxt);
    ASSERT_TRUE(again) << error_name(again.error());
    EXPECT_TRUE(again->records.empty());
    // Both lookups of the case reached the server.
    EXPECT_EQ(responder_.take_queries().size(), 2u);
  }
}

TEST_F(ResolverTest, ANameserverThatDoesNotRecurseIsNamedOnceAndAgainAfterAChange) {
  LogCapture log;
  Resolver resolver = build(config({kFirst}));
  const auto warnings = [&log] {
    std::vector<std::string> out;
    for (const auto& t : log.take_texts()) {
      if (t.find("without recursion") != std::string::npos) out.push_back(t);
    }
    return out;
  };
  const std::vector<std::string> one = {
      "dns: nameserver 127.0.0.1 answers without recursion: lookups outside its own zones fail"};
  // The next two replies have RA clear.
  ASSERT_TRUE(responder_.add_action(R"({"ra_clear": true, "count": 2})"));
  ASSERT_TRUE(resolver.query("a.test", kTypeA));
  ASSERT_TRUE(resolver.query("b.test", kTypeA));
  // Two replies without recursion, yet only one warning.
  EXPECT_EQ(warnings(), one);
  ASSERT_TRUE(resolver.query("c.test", kTypeA));  // RA set again: nothing to say
  EXPECT_TRUE(warnings().empty());
  ASSERT_TRUE(responder_.add_action(R"({"ra_clear": true})"));
  // A reply with RA set came in between, so a reply without RA warns again.
  ASSERT_TRUE(resolver.query("nodata.test", kTypeA));
  EXPECT_EQ(warnings(), one);
}

TEST_F(ResolverTest, NameErrorFromTheZoneIsCachedAsNameError) {
  LogCapture log;
  Resolver resolver = build(config({kFirst}));
  EXPECT_EQ(resolver.query("gone.test", kTypeTxt).error(), ErrorCode::DnsNameError);
  // A different case finds the same negative entry, and the log line shows the spelling asked.
  EXPECT_EQ(resolver.query("GONE.test", kTypeTxt).error(), ErrorCode::DnsNameError);
  EXPECT_TRUE(log.contains("dns: cache negative hit GONE.test kind=name_error"));
  EXPECT_EQ(responder_.take_queries().size(), 1u);
}

TEST_F(ResolverTest, DatagramsThatAnswerNothingAreIgnoredAndTheWaitGoesOn) {
  // Each stray comes from the server's own address and port before the real
  // reply; with one attempt only, ending the attempt on it would be a
  // time-out.
  const char* strays[] = {
      "00000000000000000000",  // shorter than a header (the ID is set to the query's)
      "0000",
  };
  for (const char* stray : strays) {
    SCOPED_TRACE(stray);
    ASSERT_TRUE(responder_.add_action(cat(R"({"stray_hex": ")", stray, R"("})")));
    // One 1 s attempt. The stray arrives first, and only waiting on past it lets the real reply
    // end the lookup.
    Resolver resolver = build(config({kFirst}, 0, 1000));
    const auto answer = resolver.query("b.test", kTypeA);
    ASSERT_TRUE(answer) << error_name(answer.error());
    EXPECT_EQ(answer->records.size(), 1u);
    EXPECT_EQ(responder_.take_queries().size(), 1u);
  }
  // Wrong ID, QR clear: reply-shaped strays, also before the real reply.
  for (const char* action : {R"({"wrong_id": true, "stray_rcode": 3, "then_reply": true})",
                             R"({"qr_clear": true, "then_reply": true})"}) {
    SCOPED_TRACE(action);
    // A wrong-ID reply claiming RCODE 3, or a datagram with QR clear, arrives before the real
    // reply and must not end the lookup.
    ASSERT_TRUE(responder_.add_action(action));
    Resolver resolver = build(config({kFirst}, 0, 1000));
    const auto answer = resolver.query("b.test", kTypeA);
    ASSERT_TRUE(answer) << error_name(answer.error());
    EXPECT_EQ(answer->records.size(), 1u);
  }
}

TEST_F(ResolverTest, NoAnswerAnywhereIsATimeoutThatIsReportedAndCached) {
  LogCapture log;
  ASSERT_TRUE(responder_.add_action(R"({"silent": true, "always": true})"));
  Resolver resolver = build(config({kFirst, kSecond}, 0));
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
  // With retries 0 every server gets exactly one attempt.
  EXPECT_EQ(servers_of(responder_.take_queries()),
            (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.2/udp"}));
  const auto failed =
      texts_with(log.take_texts(), "dns: query a.test failed err=error.DnsTimeout elapsed=");
  ASSERT_EQ(failed.size(), 1u);
  // The elapsed time is printed in milliseconds.
  EXPECT_TRUE(failed[0].ends_with("ms"));

  // The timeout is now a negative entry, so the repeat asks nobody.
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
  EXPECT_TRUE(log.contains("dns: cache negative hit a.test kind=timeout"));
  EXPECT_TRUE(responder_.take_queries().empty());
}

TEST_F(ResolverTest, ZeroTimeoutStillEndsEachAttempt) {
  ASSERT_TRUE(responder_.add_action(R"({"silent": true, "always": true})"));
  // With retries 1 and a zero time-out, each of the two attempts still ends and two datagrams go
  // out.
  Resolver resolver = build(config({kFirst}, 1, 0));
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
  // The last datagram may still be on its way to the responder's log.
  std::vector<LoggedQuery> queries = responder_.take_queries();
  // Polls for up to 100 x 10 ms for the second datagram to show in the log.
  for (int i = 0; i < 100 && queries.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& q : responder_.take_queries()) queries.push_back(std::move(q));
  }
  EXPECT_EQ(queries.size(), 2u);
}

TEST_F(ResolverTest, EmptyNameserverListTimesOut) {
  LogCapture log;
  // With no servers, nobody is asked. The lookup is a timeout, logged once and cached like any
  // other.
  Resolver resolver = build(config({}));
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
  EXPECT_EQ(texts_with(log.take_texts(), "dns: query a.test failed err=error.DnsTimeout").size(),
            1u);
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
  EXPECT_TRUE(log.contains("kind=timeout"));
}

TEST_F(ResolverTest, EmptyAnswerIsReturnedButNotCached) {
  Resolver resolver = build(config({kFirst}));
  // nodata.test has only an MX, so A gets an empty answer, and both lookups go out.
  for (int i = 0; i < 2; ++i) {
    const auto answer = resolver.query("nodata.test", kTypeA);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->records.empty());
  }
  EXPECT_EQ(responder_.take_queries().size(), 2u);
}

TEST_F(ResolverTest, NamesThatCannotBeAskedOpenNoSocket) {
  LogCapture log;
  Resolver resolver = build(config({kFirst}));
  // 254 characters with no dot is over the 253 a name may have.
  EXPECT_EQ(resolver.query(std::string(254, 'a'), kTypeTxt).error(), ErrorCode::NameTooLong);
  EXPECT_EQ(resolver.query("a..test", kTypeTxt).error(), ErrorCode::EmptyLabel);
  EXPECT_EQ(resolver.query(std::string(64, 'a') + ".test", kTypeTxt).error(),
            ErrorCode::LabelTooLong);
  EXPECT_TRUE(responder_.take_queries().empty());
  EXPECT_TRUE(texts_with(log.take_texts(), "dns: query").empty());
  // Nothing was cached for them either.
  EXPECT_EQ(resolver.query("a..test", kTypeTxt).error(), ErrorCode::EmptyLabel);
}

TEST_F(ResolverTest, TruncatedAnswerWhoseTcpRetryFailsIsATransientFailureNotCached) {
  LogCapture log;
  // Every UDP reply is truncated, and both servers refuse TCP.
  ASSERT_TRUE(responder_.add_action(R"({"transport": "udp", "tc": true, "always": true})"));
  ASSERT_TRUE(responder_.set_tcp_mode(kFirst, "refuse"));
  ASSERT_TRUE(responder_.set_tcp_mode(kSecond, "refuse"));
  Resolver resolver = build(config({kFirst, kSecond}));
  // The UDP part held both records, yet it may not be all of the answer.
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTransient);
  const auto texts = log.take_texts();
  EXPECT_EQ(texts_with(texts, "dns: a.test truncated"),
            std::vector<std::string>{"dns: a.test truncated over udp, retrying over tcp"});
  const auto failed = texts_with(texts, "dns: tcp retry for a.test failed err=error.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].ends_with(", truncated answer not used")) << failed[0];
  // Refused TCP connections leave no query in the responder's log, and the second server got no
  // UDP query.
  EXPECT_EQ(servers_of(responder_.take_queries()),
            (std::vector<std::string>{"127.0.0.1/udp"}));

  // Nothing was cached: the question goes out again.
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTransient);
  EXPECT_FALSE(responder_.take_queries().empty());
}

TEST_F(ResolverTest, TruncatedAnswerIsReplacedByTheTcpAnswerOfTheNextServer) {
  // The truncated UDP reply carries no records; the TCP one carries the zone's.
  ASSERT_TRUE(responder_.add_action(R"({"transport": "udp", "tc": true, "rcode": 0})"));
  Resolver resolver = build(config({kFirst, kSecond}));
  const auto answer = resolver.query("a.test", kTypeA);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->records.size(), 2u);
  const auto queries = responder_.take_queries();
  // The TCP retry went to the next server, with the same ID as the UDP query.
  EXPECT_EQ(servers_of(queries), (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.2/tcp"}));
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].id, queries[1].id);
  // The TCP retry does not move the rotation: the first server answered.
  ASSERT_TRUE(resolver.query("b.test", kTypeA));
  EXPECT_EQ(servers_of(responder_.take_queries()), std::vector<std::string>{"127.0.0.2/udp"});
}

TEST_F(ResolverTest, TcpReplyThatCannotBeUsedFailsTheLookup) {
  struct Case {
    const char* action;
    const char* debug;  // nullptr: no line about the TCP reply
  };
  const Case cases[] = {
      // A header claiming a question that is not there.
      {R"({"transport": "tcp", "raw_hex": "0000818000010000000000000000"})",
       "dns: tcp reply for a.test unparseable err=error.PacketTooShort"},
      {R"({"transport": "tcp", "wrong_id": true})", nullptr},
      {R"({"transport": "tcp", "close": true})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    LogCapture log;
    // Each case truncates the UDP reply first, so that every TCP reply shape is reached.
    ASSERT_TRUE(responder_.add_action(R"({"transport": "udp", "tc": true, "rcode": 0})"));
    ASSERT_TRUE(responder_.add_action(c.action));
    Resolver resolver = build(config({kFirst}));
    // With one server, a failed TCP retry fails the whole lookup as DnsTransient.
    EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTransient);
    const auto texts = log.take_texts();
    const auto unparseable = texts_with(texts, "dns: tcp reply for");
    if (c.debug) {
      EXPECT_EQ(unparseable, std::vector<std::string>{c.debug});
    } else {
      EXPECT_TRUE(unparseable.empty());
    }
    EXPECT_EQ(texts_with(texts, "dns: tcp retry for a.test failed").size(), 1u);
    // Drains the logged queries so the next case starts clean.
    responder_.take_queries();
  }
}

TEST_F(ResolverTest, DatagramFromAnotherPortIsIgnored) {
  // The spoofed datagram says "no such name"; the real reply follows it.
  ASSERT_TRUE(
      responder_.add_action(R"({"other_port": true, "stray_rcode": 3, "then_reply": true})"));
  Resolver resolver = build(config({kFirst}));
  const auto answer = resolver.query("b.test", kTypeA);
  ASSERT_TRUE(answer) << error_name(answer.error());
  EXPECT_EQ(answer->records.size(), 1u);
}

TEST_F(ResolverTest, DatagramWithAnotherIdIsIgnored) {
  ASSERT_TRUE(responder_.add_action(R"({"wrong_id": true, "stray_rcode": 3, "then_reply": true})"));
  Resolver resolver = build(config({kFirst}));
  const auto answer = resolver.query("b.test", kTypeA);
  ASSERT_TRUE(answer) << error_name(answer.error());
  EXPECT_EQ(answer->records.size(), 1u);
}

TEST_F(ResolverTest, OnlyStrayDatagramsEndInATimeout) {
  // Every reply comes either from another port or with another ID.
  ASSERT_TRUE(responder_.add_action(R"({"other_port": true, "always": true})"));
  ASSERT_TRUE(responder_.add_action(R"({"wrong_id": true, "always": true})"));
  // One server with retries 1 gives two attempts, each waiting out its time-out over strays.
  Resolver first = build(config({kFirst}, 1));
  EXPECT_EQ(first.query("b.test", kTypeA).error(), ErrorCode::DnsTimeout);
  EXPECT_EQ(responder_.take_queries().size(), 2u);
}

// TXT records of one string each under a four-letter name such as
// "big1.test": header 12, question 15, and per record the full owner name
// (11), the fixed fields (10) and the RDATA (1 + length).
std::string big_zone(std::string_view name, unsigned count, unsigned length) {
  std::string records;
  for (unsigned i = 0; i < count; ++i) {
    // Record i uses the letter 'a' + i % 26 throughout, so record index 17 is all 'r'.
    records += cat(i ? ", " : "", '"', std::string(length, static_cast<char>('a' + i % 26)), '"');
  }
  return cat(R"({")", name, R"(": {"TXT": [)", records, "]}}");
}

TEST_F(ResolverTest, ReplyBeyond4096BytesIsCutAndDecodedAsSuch) {
  Resolver resolver = build(config({kFirst}));
  // 27 + 18 * 222 = 4023: the cut at 4096 falls in the 19th record's data.
  ASSERT_TRUE(responder_.set_zone(big_zone("big1.test", 20, 200)));
  const auto cut_in_data = resolver.query("big1.test", kTypeTxt);
  // The 19th record starts at 4023 and needs 222 bytes. Only 73 arrive, past its 21 bytes of owner
  // and fixed fields, so it is dropped without error.
  ASSERT_TRUE(cut_in_data) << error_name(cut_in_data.error());
  ASSERT_EQ(cut_in_data->records.size(), 18u);
  // Index 17 is the 18th record, written with 'a' + 17 = 'r'.
  EXPECT_EQ(cut_in_data->records[17].data, std::string(200, 'r'));

  // 27 + 29 * 140 = 4087: the cut falls in the 30th record's owner name, a
  // reply that cannot be decoded.
  ASSERT_TRUE(responder_.set_zone(big_zone("big2.test", 31, 118)));
  // The 30th record's 11-byte owner starts at 4087 and only 9 bytes of it fit. A cut owner name
  // fails the decode, and the lookup reports DnsTransient.
  EXPECT_EQ(resolver.query("big2.test", kTypeTxt).error(), ErrorCode::DnsTransient);
}

TEST_F(ResolverTest, AllServersMarkedDownAsksNobody) {
  LogCapture log;
  HealthMarks marks(2);
  marks.set_up(0, false);
  marks.set_up(1, false);
  ResolverConfig c = config({kFirst, kSecond});
  c.health = &marks;
  Resolver resolver = build(c);
  // No server is asked, and the failure has its own error code.
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsNoHealthyServers);
  // Every message would repeat the warning: within its window, the next
  // ones are only counted.
  EXPECT_EQ(resolver.query("b.test", kTypeA).error(), ErrorCode::DnsNoHealthyServers);
  EXPECT_EQ(resolver.query("c.test", kTypeA).error(), ErrorCode::DnsNoHealthyServers);
  std::vector<std::string> not_queried;
  for (const auto& t : log.take_texts()) {
    if (t.find("not queried") != std::string::npos) not_queried.push_back(t);
  }
  EXPECT_EQ(not_queried, std::vector<std::string>{
                             "dns: a.test not queried, all nameservers marked down (monitor)"});
  EXPECT_TRUE(responder_.take_queries().empty());

  // Nothing was cached: once a server is up again the question goes out.
  marks.set_up(1, true);
  EXPECT_TRUE(resolver.query("a.test", kTypeA));
  // Only the server now marked up is asked.
  EXPECT_EQ(servers_of(responder_.take_queries()), std::vector<std::string>{"127.0.0.2/udp"});
}

TEST_F(ResolverTest, WhileEveryServerIsMarkedDownAProbeLookupFindsTheOneThatIsBack) {
  HealthMarks marks(2);
  marks.set_up(0, false);
  marks.set_up(1, false);
  ResolverConfig c = config({kFirst, kSecond});
  c.health = &marks;
  c.all_down_probe_ms = 0;  // every lookup may probe
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.1", "silent": true, "always": true})"));
  Resolver resolver = build(c);
  // The monitor has not seen the second server come back yet; the probe has.
  const auto probed = resolver.query("a.test", kTypeA);
  ASSERT_TRUE(probed) << error_name(probed.error());
  // The probe asks the marked-down servers anyway, in rotation order. The first stays silent and
  // the second answers.
  EXPECT_EQ(servers_of(responder_.take_queries()),
            (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.2/udp"}));
  // From now on the second server is used as if it were marked up, and the
  // first, still marked down and silent, is not asked.
  for (const char* name : {"b.test", "c.test"}) {
    ASSERT_TRUE(resolver.query(name, kTypeA));
    EXPECT_EQ(servers_of(responder_.take_queries()), std::vector<std::string>{"127.0.0.2/udp"});
  }
}

TEST_F(ResolverTest, TimeOutEntriesGoWhenAServerComesBackUp) {
  LogCapture log;
  HealthMarks marks(2);
  ResolverConfig c = config({kFirst, kSecond});
  c.health = &marks;
  // Negative entries would live 600 s, so only the mark change can clear the timeout entry in this
  // test.
  c.negative_ttl = 600;
  Resolver resolver = build(c);
  // Both servers stay silent once, which turns the first lookup into a timeout.
  ASSERT_TRUE(responder_.add_action(R"({"silent": true, "count": 2})"));
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
  EXPECT_EQ(responder_.take_queries().size(), 2u);
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
  EXPECT_TRUE(log.contains("dns: cache negative hit a.test kind=timeout"));
  EXPECT_TRUE(responder_.take_queries().empty());
  // A name error is about the name: it stays.
  EXPECT_EQ(resolver.query("gone.test", kTypeA).error(), ErrorCode::DnsNameError);
  responder_.take_queries();

  // Down, then up: the change back to up is what drops the timeout entries.
  marks.set_up(0, false);
  marks.set_up(0, true);  // the monitor saw it come back
  const auto answer = resolver.query("a.test", kTypeA);
  ASSERT_TRUE(answer) << error_name(answer.error());
  EXPECT_EQ(answer->records.size(), 2u);
  EXPECT_EQ(resolver.query("gone.test", kTypeA).error(), ErrorCode::DnsNameError);
  EXPECT_EQ(responder_.take_queries().size(), 1u);  // a.test only
}

TEST_F(ResolverTest, ServersMarkedDownAreSkippedWhateverTheRotationSays) {
  HealthMarks marks(2);
  marks.set_up(0, false);
  ResolverConfig c = config({kFirst, kSecond});
  c.health = &marks;
  Resolver resolver = build(c);
  for (const char* name : {"a.test", "b.test", "c.test"}) ASSERT_TRUE(resolver.query(name, kTypeA));
  EXPECT_EQ(servers_of(responder_.take_queries()),
            (std::vector<std::string>{"127.0.0.2/udp", "127.0.0.2/udp", "127.0.0.2/udp"}));
}

// A server that does not recurse is asked only while no other usable server
// may: by the monitor's word, or by its own last response without one.
TEST_F(ResolverTest, AServerThatDoesNotRecurseIsLeftAsideWhileAnotherMayRecurse) {
  const std::vector<std::string> second_only(3, "127.0.0.2/udp");
  const std::vector<std::string> both = {"127.0.0.1/udp", "127.0.0.2/udp", "127.0.0.1/udp"};
  struct Case {
    const char* label;
    Recursion first, second;
    bool second_down;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"the monitor says the first does not recurse", Recursion::Unavailable, Recursion::Available,
       false, second_only},
      {"the second is not known yet: it may", Recursion::Unavailable, Recursion::Unknown, false,
       second_only},
      {"neither recurses: both are asked", Recursion::Unavailable, Recursion::Unavailable, false,
       both},
      {"the only other one is marked down", Recursion::Unavailable, Recursion::Available, true,
       std::vector<std::string>(3, "127.0.0.1/udp")},
      {"both recurse", Recursion::Available, Recursion::Available, false, both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HealthMarks marks(2);
    marks.set_recursion(0, c.first);
    marks.set_recursion(1, c.second);
    // With the second marked down, the first is asked even though it does not recurse.
    if (c.second_down) marks.set_up(1, false);
    ResolverConfig cfg = config({kFirst, kSecond});
    cfg.health = &marks;
    Resolver resolver = build(cfg);
    for (const char* name : {"a.test", "b.test", "c.test"}) {
      const auto answer = resolver.query(name, kTypeA);
      ASSERT_TRUE(answer) << error_name(answer.error());
    }
    EXPECT_EQ(servers_of(responder_.take_queries()), c.asked);
  }
}

TEST_F(ResolverTest, WithoutAMonitorTheLastResponseWithoutRecursionLeavesAServerAside) {
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.1", "ra_clear": true})"));
  Resolver resolver = build(config({kFirst, kSecond}));
  const auto own_zone = resolver.query("a.test", kTypeA);
  ASSERT_TRUE(own_zone) << error_name(own_zone.error());  // its answer is still used
  // The resolver keeps, for each server, whether its last response came without RA.
  EXPECT_TRUE(resolver.answered_without_recursion(0));
  EXPECT_FALSE(resolver.answered_without_recursion(1));
  for (const char* name : {"b.test", "c.test", "nodata.test"}) {
    ASSERT_TRUE(resolver.query(name, kTypeA));
  }
  // The first server's own-zone answer was used, and the three later lookups skip it.
  EXPECT_EQ(servers_of(responder_.take_queries()),
            (std::vector<std::string>{"127.0.0.1/udp", "127.0.0.2/udp", "127.0.0.2/udp",
                                      "127.0.0.2/udp"}));
}

TEST_F(ResolverTest, ServersBeyondTheMarkedCountAreSkipped) {
  // The marks cover one server. The second, beyond that count, is never asked, so the silent first
  // leaves a timeout.
  HealthMarks marks(1);
  ResolverConfig c = config({kFirst, kSecond});
  c.health = &marks;
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.1", "silent": true, "always": true})"));
  Resolver resolver = build(c);
  EXPECT_EQ(resolver.query("a.test", kTypeA).error(), ErrorCode::DnsTimeout);
  EXPECT_EQ(servers_of(responder_.take_queries()), std::vector<std::string>{"127.0.0.1/udp"});
}

TEST_F(ResolverTest, BuildRefusesTextsThatAreNoAddress) {
  // A host name, an address with a port, an empty text, a bracketed IPv6 address and an IPv4 octet
  // over 255 are all refused.
  for (const char* text : {"localhost", "127.0.0.1:53", "", "[::1]", "300.1.1.1"}) {
    const auto built = Resolver::build(config({kFirst, text}));
    ASSERT_FALSE(built) << text;
    EXPECT_EQ(built.error(), ErrorCode::InvalidNameserver) << text;
    // Without a step given, the message is the same for each text.
    EXPECT_EQ(resolver_build_failure_message(built.error()),
              "DNS resolver: invalid nameserver address");
  }
}

TEST(ResolverBuildFailureMessage, NamesTheStepThatFailed) {
  // For OutOfMemory, the message names the build step it is given.
  EXPECT_EQ(
      resolver_build_failure_message(ErrorCode::OutOfMemory, ResolverBuildStep::ServerAddresses),
      "DNS resolver: failed to allocate server addresses");
  EXPECT_EQ(
      resolver_build_failure_message(ErrorCode::OutOfMemory, ResolverBuildStep::NameserverList),
      "DNS resolver: failed to allocate nameserver list");
  EXPECT_EQ(
      resolver_build_failure_message(ErrorCode::OutOfMemory, ResolverBuildStep::NameserverCopy),
      "DNS resolver: failed to copy nameserver");
}

bool ipv6_loopback_available() {
  // Binding a datagram socket to ::1 with port 0 (from the zeroed address) tells whether the host
  // has an IPv6 loopback. UniqueFd closes the socket on return.
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

TEST(ResolverIpv6, AsksAnIpv6NameserverOverUdpAndTcp) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no ::1 on this host";
  DnsResponder responder({"::1"});
  ASSERT_TRUE(responder.running());
  ASSERT_TRUE(responder.set_zone(R"({"six.test": {"AAAA": ["2001:db8::1"]}})"));
  // The UDP reply is truncated, so the TCP path over IPv6 is taken as well, to the same single
  // server.
  ASSERT_TRUE(responder.add_action(R"({"transport": "udp", "tc": true, "rcode": 0})"));
  ResolverConfig c;
  c.nameservers = {"::1"};
  c.port = responder.port();
  c.timeout_ms = kShortTimeoutMs;
  auto resolver = Resolver::build(c);
  ASSERT_TRUE(resolver);
  const auto answer = resolver->query("six.test", kTypeAaaa);
  ASSERT_TRUE(answer) << error_name(answer.error());
  ASSERT_EQ(answer->records.size(), 1u);
  EXPECT_EQ(answer->records[0].data.size(), 16u);
  EXPECT_EQ(servers_of(responder.take_queries()), (std::vector<std::string>{"::1/udp", "::1/tcp"}));
}

// A reload replaces the worker's holder; the new one starts over.
TEST_F(ResolverTest, ThreadResolverBuildsLazilyAndItsSuccessorStartsOver) {
  // The holder sits in an optional so that it can be destroyed partway through, as a reload would.
  std::optional<ThreadResolver> replaced(std::in_place, config({kFirst, kSecond}));
  ThreadResolver& holder = *replaced;
  EXPECT_FALSE(holder.built());
  // The first get builds the resolver.
  auto first = holder.get();
  ASSERT_TRUE(first);
  EXPECT_TRUE(holder.built());
  ASSERT_TRUE((*first)->query("a.test", kTypeA));
  ASSERT_TRUE((*first)->query("a.test", kTypeA));
  // The repeat was answered from the built resolver's cache.
  EXPECT_EQ(servers_of(responder_.take_queries()), std::vector<std::string>{"127.0.0.1/udp"});
  auto same = holder.get();
  ASSERT_TRUE(same);
  // A second get returns the same resolver.
  EXPECT_EQ(*same, *first);

  replaced.reset();
  ThreadResolver successor(config({kFirst, kSecond}));
  EXPECT_FALSE(successor.built());
  auto rebuilt = successor.get();
  ASSERT_TRUE(rebuilt);
  // An empty cache, and the rotation starts at the first server again.
  ASSERT_TRUE((*rebuilt)->query("a.test", kTypeA));
  EXPECT_EQ(servers_of(responder_.take_queries()), std::vector<std::string>{"127.0.0.1/udp"});
}

TEST(ThreadResolverBuild, FailedBuildIsReportedAndTriedAgain) {
  ResolverConfig c;
  c.nameservers = {"not-an-address"};
  ThreadResolver holder(c);
  // The failure is not kept: built() stays false, and the next get tries the build again.
  EXPECT_EQ(holder.get().error(), ErrorCode::InvalidNameserver);
  EXPECT_FALSE(holder.built());
  EXPECT_EQ(holder.get().error(), ErrorCode::InvalidNameserver);
}

}  // namespace
}  // namespace tessvane
