// What a resolver counts for the metrics: each query's outcome by
// nameserver, reply times, TCP retries, cache hits, misses and levels,
// against real loopback nameservers.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/text.h"
#include "dns/resolver.h"
#include "support/dns_responder.h"

namespace tessvane {
namespace {

using testing::DnsResponder;

constexpr const char* kFirst = "127.0.0.1";
constexpr const char* kSecond = "127.0.0.2";

// servers is indexed by a nameserver's position in the resolver's list, and by_outcome by the
// QueryOutcome value.
std::uint64_t outcome(const DnsCounters& counters, std::size_t server, QueryOutcome kind) {
  return counters.servers[server].by_outcome[static_cast<std::size_t>(kind)].read();
}

class ResolverCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(responder_.running());
    ASSERT_TRUE(responder_.set_zone(R"({
      "a.test": {"A": ["192.0.2.1"]},
      "big.test": {"TXT": ["v=spf1 -all"]},
      "nodata.test": {"MX": [[10, "mx.test"]]},
      "gone.test": {"rcode": 3},
      "broken.test": {"rcode": 2}})"));
  }
  Resolver build(std::vector<std::string> servers, std::uint8_t retries = 0) {
    ResolverConfig c;
    c.nameservers = std::move(servers);
    c.port = responder_.port();
    c.timeout_ms = 300;
    c.retries = retries;
    c.counters = &counters_;
    auto resolver = Resolver::build(c);
    EXPECT_TRUE(resolver) << error_name(resolver.error());
    return std::move(*resolver);
  }

  DnsCounters counters_;
  DnsResponder responder_{{kFirst, kSecond}};
};

TEST_F(ResolverCounters, EachReplyCountsItsOutcomeAtItsNameserver) {
  Resolver resolver = build({kFirst});
  struct Case {
    const char* name;
    std::uint8_t type;
    QueryOutcome expected;
  };
  // One lookup per outcome: records, an empty answer to A for an MX-only name, RCODE 3 and RCODE
  // 2.
  const Case cases[] = {
      {"a.test", kTypeA, QueryOutcome::Answer},
      {"nodata.test", kTypeA, QueryOutcome::NoData},
      {"gone.test", kTypeA, QueryOutcome::NameError},
      {"broken.test", kTypeA, QueryOutcome::ServerFailure},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = outcome(counters_, 0, c.expected);
    (void)resolver.query(c.name, c.type);
    EXPECT_EQ(outcome(counters_, 0, c.expected), before + 1) << c.name;
  }
  std::uint64_t total = 0;
  // Sums every outcome kind at the first server, to show that no lookup is counted under two
  // kinds.
  for (std::size_t k = 0; k < kQueryOutcomeCount; ++k) {
    total += outcome(counters_, 0, static_cast<QueryOutcome>(k));
  }
  EXPECT_EQ(total, 4u);  // one outcome per query, none counted twice
  // Reply times are read by adding the server's totals into an empty DurationTotals. Four replies
  // give a count of four.
  DurationTotals times;
  times += counters_.servers[0].query_time;
  EXPECT_EQ(times.count(), 4u);
  EXPECT_EQ(counters_.cache.misses.read(), 4u);
  EXPECT_EQ(counters_.cache.hits.read(), 0u);
  // The answer, the name error and the failure are cached; an empty answer
  // is not.
  ASSERT_TRUE(resolver.query("a.test", kTypeA));
  EXPECT_EQ(counters_.cache.hits.read(), 1u);
  // The three entries are a.test, gone.test and broken.test; nodata.test left none.
  EXPECT_EQ(counters_.cache.entries.read(), 3u);
  EXPECT_GT(counters_.cache.bytes.read(), 0u);
}

TEST_F(ResolverCounters, SilenceStrayDatagramsAndClosedPorts) {
  // The first server ignores one query. The second sends a reply with another ID, then the real
  // reply.
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.1", "silent": true})"));
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.2", "wrong_id": true,
                                        "then_reply": true})"));
  Resolver resolver = build({kFirst, kSecond});
  ASSERT_TRUE(resolver.query("a.test", kTypeA));
  EXPECT_EQ(outcome(counters_, 0, QueryOutcome::Timeout), 1u);
  // Within the same lookup, the wrong-ID reply counts as ignored at the second server and its real
  // reply as the answer.
  EXPECT_EQ(outcome(counters_, 1, QueryOutcome::ReplyIgnored), 1u);
  EXPECT_EQ(outcome(counters_, 1, QueryOutcome::Answer), 1u);
  // Nothing listens on 127.0.0.3 at the responder's port.
  Resolver closed = build({"127.0.0.3"});
  EXPECT_FALSE(closed.query("b.test", kTypeA));
  EXPECT_EQ(outcome(counters_, 0, QueryOutcome::Unreachable), 1u);
}

TEST_F(ResolverCounters, TruncatedAnswersCountTheirTcpRetry) {
  Resolver resolver = build({kFirst});
  // big.test is truncated over UDP and then answered over TCP, which counts one retry as Answered.
  ASSERT_TRUE(responder_.add_action(R"({"name": "big.test", "tc": true, "transport": "udp"})"));
  ASSERT_TRUE(resolver.query("big.test", kTypeTxt));
  ASSERT_TRUE(responder_.add_action(R"({"name": "a.test", "tc": true, "transport": "udp"})"));
  // a.test is truncated next while the first server refuses TCP, so the retry and the lookup both
  // fail.
  ASSERT_TRUE(responder_.set_tcp_mode(kFirst, "refuse"));
  EXPECT_FALSE(resolver.query("a.test", kTypeA));
  EXPECT_EQ(counters_.tcp_retries[static_cast<std::size_t>(TcpRetryOutcome::Answered)].read(), 1u);
  EXPECT_EQ(counters_.tcp_retries[static_cast<std::size_t>(TcpRetryOutcome::Failed)].read(), 1u);
  const auto attempts = [&](TcpAttemptOutcome kind) {
    return counters_.servers[0].tcp_attempts[static_cast<std::size_t>(kind)].read();
  };
  EXPECT_EQ(attempts(TcpAttemptOutcome::Answered), 1u);
  EXPECT_EQ(attempts(TcpAttemptOutcome::Failed), 1u);  // the refused connection
  // A refused connection counts as a failure, never as a timeout.
  EXPECT_EQ(attempts(TcpAttemptOutcome::Timeout), 0u);
}

}  // namespace
}  // namespace tessvane

namespace tessvane {
namespace {

// The cache lets entries go to make room: expired ones first, then the
// oldest live one, each counted by its reason.
TEST(CacheEvictions, CountedByReason) {
  std::int64_t now = 1'700'000'000;
  // The clock lambda reads now by reference, so moving now moves the cache's time. The third store
  // shows there is room for two entries.
  AnswerCache cache(2, 30, [&now] { return now; });
  std::array<Counter, kEvictionReasonCount> evictions;
  // The cache counts its evictions into this array, indexed by EvictionReason.
  cache.count_evictions(evictions);
  const auto count = [&](EvictionReason reason) {
    return evictions[static_cast<std::size_t>(reason)].read();
  };
  cache.store_negative("a.test", kTypeA, NegativeKind::NameError);
  cache.store_negative("b.test", kTypeA, NegativeKind::NameError);
  cache.store_negative("c.test", kTypeA, NegativeKind::NameError);  // a.test goes
  EXPECT_EQ(count(EvictionReason::Full), 1u);
  EXPECT_EQ(count(EvictionReason::Expired), 0u);
  now += 60;  // both left expire; one goes to make room for d.test
  cache.store_negative("d.test", kTypeA, NegativeKind::NameError);
  EXPECT_EQ(count(EvictionReason::Full), 1u);
  EXPECT_EQ(count(EvictionReason::Expired), 1u);
  // Only one expired entry went. The cache now holds the other expired entry and d.test, until
  // more room is needed.
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace tessvane
