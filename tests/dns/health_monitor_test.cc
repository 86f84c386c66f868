/*
 * Tests the DNS health monitor against a loopback responder that answers on two addresses and
 * records each query it receives. Tests either drive cycles directly with run_probe_cycle or start
 * the monitor's thread with start_health_monitor and poll with eventually. Responder actions are
 * scripted before a cycle to shape each reply. The checks cover the probe's form, which replies
 * count as failures, how counting failures leads to down marks, warnings from the recursion bit, a
 * resolver that reads the monitor's marks, bad server lists, and shutdown.
 */
#include "dns/health_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "dns/resolver.h"
#include "support/dns_responder.h"
#include "support/log_capture.h"

namespace tessvane {
namespace {

using testing::DnsResponder;
using testing::LogCapture;

constexpr const char* kFirst = "127.0.0.1";
constexpr const char* kSecond = "127.0.0.2";
// DNS type codes: A is used for resolver queries, and NS is compared with the type of each probe.
constexpr std::uint8_t kTypeA = 1;
constexpr std::uint16_t kTypeNs = 2;
// A short probe timeout makes a silent probe fail quickly; the shutdown test waits three times
// this value.
constexpr std::uint32_t kProbeTimeoutMs = 60;
constexpr auto kWaitLimit = std::chrono::seconds(10);
// Leaves every NS probe unanswered; "always" keeps the action active across cycles, unlike the
// single-use actions elsewhere in these tests.
constexpr const char* kSilentProbes = R"({"type": "NS", "silent": true, "always": true})";

// Polls until the condition holds or the limit passes; the condition's last value.
template <typename Condition>
bool eventually(Condition condition) {
  // The deadline is computed once, so the condition is rechecked about every 10 ms for at most ten
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class HealthMonitorTest : public ::testing::Test {
 protected:
  // The zone holds a single A record for a.test, which the resolver in the thread test asks for.
  void SetUp() override {
    ASSERT_TRUE(responder_.running());
    ASSERT_TRUE(responder_.set_zone(R"({"a.test": {"A": ["192.0.2.1"]}})"));
  }

  HealthMonitorOptions options(std::uint32_t interval_s = 0) const {
    HealthMonitorOptions o;
    o.interval_s = interval_s;
    o.probe_timeout_ms = kProbeTimeoutMs;
    o.port = responder_.port();
    return o;
  }

  // Builds a monitor without starting its thread. On failure it records the error name and returns
  // nullptr, so the caller's ASSERT_TRUE ends the test.
  std::unique_ptr<HealthMonitor> make(std::vector<std::string> servers) {
    auto monitor = make_health_monitor(servers, options());
    EXPECT_TRUE(monitor) << error_name(monitor.error());
    return monitor ? std::move(*monitor) : nullptr;
  }

  // The responder listens on both loopback addresses, so server index 0 maps to kFirst and index 1
  // to kSecond in each query it logs.
  DnsResponder responder_{{kFirst, kSecond}};
};

TEST_F(HealthMonitorTest, ProbeIsARecursiveRootNsQuestionWithoutOpt) {
  auto monitor = make({kFirst, kSecond});
  ASSERT_TRUE(monitor);
  // One cycle sends exactly one UDP probe to each server in order: a root NS question with id 1
  // and an edns_size of -1, meaning no OPT record.
  monitor->run_probe_cycle();
  const auto queries = responder_.take_queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].server, kFirst);  // configuration order
  EXPECT_EQ(queries[1].server, kSecond);
  for (const auto& q : queries) {
    EXPECT_EQ(q.transport, "udp");
    EXPECT_EQ(q.id, 1);
    EXPECT_EQ(q.type, kTypeNs);
    EXPECT_EQ(q.edns_size, -1);
    EXPECT_TRUE(q.name.empty() || q.name == ".") << q.name;
  }
  EXPECT_TRUE(monitor->marks().is_up(0));
  EXPECT_TRUE(monitor->marks().is_up(1));
  // Index 2 lies past the two configured servers and reads as not up.
  EXPECT_FALSE(monitor->marks().is_up(2));
}

struct ReplyCase {
  const char* name;
  const char* action;  // how the responder answers the probe; empty: from the zone
  bool success;
};

class ProbeReplyTest : public HealthMonitorTest, public ::testing::WithParamInterface<ReplyCase> {};

// Only the length of what comes back counts: a failure leaves the server up
// the first time and marks it down the second time in a row.
TEST_P(ProbeReplyTest, OnlyTheReplyLengthDecides) {
  const ReplyCase& c = GetParam();
  // An empty action string scripts nothing, so the probe is answered from the zone.
  if (*c.action != '\0') {
    ASSERT_TRUE(responder_.add_action(c.action));
  }
  auto monitor = make({kFirst});
  ASSERT_TRUE(monitor);
  monitor->run_probe_cycle();
  // A failure only raises the counter on the first cycle. The down mark appears once the second
  // failure in a row is counted.
  EXPECT_EQ(monitor->failures(0), c.success ? 0 : 1);
  EXPECT_TRUE(monitor->marks().is_up(0));
  monitor->run_probe_cycle();
  EXPECT_EQ(monitor->failures(0), c.success ? 0 : 2);
  EXPECT_EQ(monitor->marks().is_up(0), c.success);
}

// A refusal, a wrong id and twelve zero bytes all count as success. An eleven-byte reply and
// silence fail, so the limit sits between 11 and 12 bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeReplyTest,
    ::testing::Values(
        ReplyCase{"ZoneAnswer", "", true},
        ReplyCase{"Refused", R"({"type": "NS", "rcode": 5, "always": true})", true},
        ReplyCase{"WrongId", R"({"type": "NS", "wrong_id": true, "always": true})", true},
        ReplyCase{"TwelveZeroBytes",
                  R"({"type": "NS", "raw_hex": "000000000000000000000000", "raw_id": true,
                      "always": true})",
                  true},
        ReplyCase{"ElevenBytes", R"({"type": "NS", "cut": 11, "always": true})", false},
        ReplyCase{"Silent", kSilentProbes, false}),
    [](const auto& test) { return std::string(test.param.name); });

// The RA bit of each answered probe: the first answer without it and every
// change are said once, with the server's address; a silent probe changes
// nothing.
TEST_F(HealthMonitorTest, AServerThatDoesNotRecurseIsNamedAtItsFirstProbeAndAtEachChange) {
  LogCapture log;
  // take_texts drains the capture, so each call returns only the recursion lines logged since the
  // previous call.
  const auto recursion_lines = [&log] {
    std::vector<std::string> out;
    for (const auto& t : log.take_texts()) {
      if (t.find("recursion") != std::string::npos) out.push_back(t);
    }
    return out;
  };
  const std::string warning =
      "dns: nameserver 127.0.0.2 answers without recursion: lookups outside its own zones fail";
  auto monitor = make({kFirst, kSecond});
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->recursion(0), Recursion::Unknown);
  EXPECT_EQ(monitor->recursion(1), Recursion::Unknown);

  ASSERT_TRUE(responder_.add_action(
      R"({"server": "127.0.0.2", "type": "NS", "ra_clear": true, "count": 2})"));
  monitor->run_probe_cycle();
  EXPECT_EQ(monitor->recursion(0), Recursion::Available);
  EXPECT_EQ(monitor->recursion(1), Recursion::Unavailable);
  EXPECT_EQ(monitor->marks().recursion(1), Recursion::Unavailable);  // what resolvers read
  EXPECT_TRUE(monitor->marks().is_up(1));  // it answers: it is up all the same
  EXPECT_EQ(recursion_lines(), std::vector<std::string>{warning});

  monitor->run_probe_cycle();  // the same state: nothing more to say
  EXPECT_TRUE(recursion_lines().empty());

  monitor->run_probe_cycle();  // recursive again
  EXPECT_EQ(monitor->recursion(1), Recursion::Available);
  EXPECT_EQ(recursion_lines(),
            std::vector<std::string>{"dns: nameserver 127.0.0.2 answers with recursion again"});

  // An unanswered probe leaves the Available state as it was. The following ra_clear reply is a
  // real change, so the warning is logged again.
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.2", "type": "NS", "silent": true})"));
  monitor->run_probe_cycle();  // no answer says nothing of recursion
  EXPECT_EQ(monitor->recursion(1), Recursion::Available);
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.2", "type": "NS", "ra_clear": true})"));
  monitor->run_probe_cycle();
  EXPECT_EQ(recursion_lines(), std::vector<std::string>{warning});
  EXPECT_EQ(monitor->recursion(2), Recursion::Unknown);  // beyond the servers
}

// The thread says it too, at its first probe: start-up's warning.
TEST_F(HealthMonitorTest, TheThreadNamesAServerThatDoesNotRecurseAtItsFirstProbe) {
  LogCapture log;
  ASSERT_TRUE(responder_.add_action(R"({"type": "NS", "ra_clear": true, "always": true})"));
  const std::vector<std::string> servers{kFirst};
  // The interval is one second. The thread probes on its own schedule, so the test polls for the
  // Unavailable state rather than expecting it at once.
  auto monitor = start_health_monitor(servers, options(1));
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(eventually([&] { return monitor->recursion(0) == Recursion::Unavailable; }));
  stop_health_monitor(std::move(monitor));
  EXPECT_TRUE(log.contains(
      "dns: nameserver 127.0.0.1 answers without recursion: lookups outside its own zones fail"));
}

TEST_F(HealthMonitorTest, CounterSaturatesAndOneSuccessBringsTheServerBack) {
  // Cutting every reply to 4 bytes makes both servers fail on every cycle.
  ASSERT_TRUE(responder_.add_action(R"({"type": "NS", "cut": 4, "always": true})"));
  auto monitor = make({kFirst, kSecond});
  ASSERT_TRUE(monitor);
  for (int i = 0; i < 300; ++i) monitor->run_probe_cycle();
  // After 300 failures the counter stops at 255 rather than wrapping.
  EXPECT_EQ(monitor->failures(0), 255);
  EXPECT_FALSE(monitor->marks().is_up(0));
  EXPECT_FALSE(monitor->marks().is_up(1));

  ASSERT_TRUE(responder_.command(R"({"cmd": "clear_actions"})"));
  ASSERT_TRUE(responder_.add_action(R"({"server": "127.0.0.2", "type": "NS", "silent": true})"));
  monitor->run_probe_cycle();
  EXPECT_EQ(monitor->failures(0), 0);
  EXPECT_TRUE(monitor->marks().is_up(0));
  EXPECT_EQ(monitor->failures(1), 255);
  EXPECT_FALSE(monitor->marks().is_up(1));
}

TEST_F(HealthMonitorTest, ThreadMarksADeadServerDownAndQueriesFailAtOnceUntilItAnswers) {
  LogCapture log;
  ASSERT_TRUE(responder_.add_action(kSilentProbes));
  const std::vector<std::string> servers{kFirst};
  auto monitor = start_health_monitor(servers, options());
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(monitor->started());

  ResolverConfig config;
  config.nameservers = servers;
  config.port = responder_.port();
  // With a 150 ms timeout and no retries, a query that did reach the network would fail quickly.
  // Pointing health at the monitor's marks lets the resolver refuse before sending anything.
  config.timeout_ms = 150;
  config.retries = 0;
  config.health = &monitor->marks();
  auto resolver = Resolver::build(config);
  ASSERT_TRUE(resolver);

  ASSERT_TRUE(eventually([&] { return !monitor->marks().is_up(0); }));
  (void)responder_.take_queries();
  const auto refused = resolver->query("a.test", kTypeA);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorCode::DnsNoHealthyServers);
  EXPECT_TRUE(log.contains("dns: a.test not queried, all nameservers marked down (monitor)"));
  // Only the monitor's NS probes may appear here; an A query would mean the resolver contacted a
  // server marked down.
  for (const auto& q : responder_.take_queries()) EXPECT_EQ(q.type, kTypeNs);  // no A query

  ASSERT_TRUE(responder_.command(R"({"cmd": "clear_actions"})"));
  // Once the actions are cleared, the thread's next successful probe marks the server up again.
  ASSERT_TRUE(eventually([&] { return monitor->marks().is_up(0); }));
  const auto answer = resolver->query("a.test", kTypeA);
  ASSERT_TRUE(answer) << error_name(answer.error());
  EXPECT_EQ(answer->records.size(), 1u);
  stop_health_monitor(std::move(monitor));
}

struct InitCase {
  const char* name;
  std::vector<std::string> servers;
  const char* error;
};

class MonitorInitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(MonitorInitTest, BadServerListsGiveNoMonitorAndTheWarning) {
  LogCapture log;
  // Called with default options; an invalid list yields nullptr and exactly one logged line naming
  // the error.
  EXPECT_EQ(start_health_monitor(GetParam().servers), nullptr);
  const auto texts = log.take_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], cat("DNS health monitor init failed: error.", GetParam().error,
                          ", falling back to reactive"));
}

// Zero or nine servers give InvalidServerCount. A hostname, or an address with a port, gives
// InvalidNameserver.
INSTANTIATE_TEST_SUITE_P(
    Lists, MonitorInitTest,
    ::testing::Values(InitCase{"None", {}, "InvalidServerCount"},
                      InitCase{"Nine",
                               {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"},
                               "InvalidServerCount"},
                      InitCase{"NotAnAddress", {"127.0.0.1", "ns.example"}, "InvalidNameserver"},
                      InitCase{"WithPort", {"127.0.0.1:53"}, "InvalidNameserver"}),
    [](const auto& test) { return std::string(test.param.name); });

// Together with the Nine case, this shows that up to eight servers are accepted, IPv6 included.
// Every server starts marked up, and make_health_monitor leaves the thread unstarted.
TEST(HealthMonitorRecord, EightServersAreAcceptedIncludingIpv6) {
  const std::vector<std::string> servers{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                         "127.0.0.5", "127.0.0.6", "127.0.0.7", "::1"};
  auto monitor = make_health_monitor(servers);
  ASSERT_TRUE(monitor);
  EXPECT_EQ((*monitor)->server_count(), 8u);
  EXPECT_EQ((*monitor)->marks().server_count(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE((*monitor)->marks().is_up(i));
  EXPECT_FALSE((*monitor)->started());
}

// Every server silent: stopping waits for the cycle in progress and ends.
TEST_F(HealthMonitorTest, ShutdownWhileEveryServerIsSilentCompletes) {
  ASSERT_TRUE(responder_.add_action(kSilentProbes));
  const std::vector<std::string> servers{kFirst, kSecond};
  auto monitor = start_health_monitor(servers, options(1));
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(monitor->started());
  // Waiting for the first probe means stopping happens while a cycle may still be waiting on
  // silent servers.
  ASSERT_TRUE(eventually([&] { return !responder_.take_queries().empty(); }));
  stop_health_monitor(std::move(monitor));
  // The thread has ended: no probe arrives any more.
  (void)responder_.take_queries();
  // Three probe timeouts are long enough for a running thread to send another probe, so an empty
  // log shows that the thread has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kProbeTimeoutMs));
  EXPECT_TRUE(responder_.take_queries().empty());
}

}  // namespace
}  // namespace tessvane
