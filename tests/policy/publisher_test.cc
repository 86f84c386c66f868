// The publisher against real libzmq sockets on loopback. The publisher is per
// thread, so every test publishes from a thread of its own.

#include "policy/publisher.h"

#include "zmq_collector.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <array>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessvane {
namespace {

using testing::Collector;

constexpr int kPollMs = 50;
// With 50 ms per receive, the retries poll for about five seconds in all.
constexpr int kJoinAttempts = 100;  // bounds the wait for a PUB/SUB connection

// Runs fn on a new thread, which starts without a publisher.
template <typename Fn>
void on_own_thread(Fn fn) {
  // A new thread has no publisher yet, so publisher_for_thread sets one up from the configuration
  // in force when it is first called there.
  std::thread thread(fn);
  thread.join();
}

int int_option(void* socket, int option) {
  // Starts at -1 so a failed read cannot pass for a real value of 0 or 1.
  int value = -1;
  std::size_t size = sizeof value;
  EXPECT_EQ(zmq_getsockopt(socket, option, &value, &size), 0);
  return value;
}

// Publishes the event until the collector has one (the subscription reaches
// the publisher only after the connection is up) and returns the first frame.
std::optional<std::string> publish_until_received(Collector& collector, std::string_view client,
                                                  std::string_view helo, std::string_view sender,
                                                  std::string_view result,
                                                  std::string_view domain) {
  Publisher& publisher = publisher_for_thread();
  for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
    // Events sent before the subscription arrives are dropped, so each attempt publishes again
    // rather than waiting once.
    publish_result(publisher, client, helo, sender, result, domain);
    if (std::optional<std::string> frame = collector.receive(kPollMs)) return frame;
  }
  return std::nullopt;
}

TEST(Publisher, CollectorReceivesTopicSpaceAndJson) {
  Collector collector(kDefaultZmqTopic);
  ASSERT_TRUE(collector.bound());
  configure_publishing(collector.endpoint(), std::string(kDefaultZmqTopic));
  std::optional<std::string> frame;
  on_own_thread([&] {
    frame = publish_until_received(collector, "192.0.2.1", "mx.example.org", "user@example.org",
                                   "pass", "example.org");
  });
  ASSERT_TRUE(frame.has_value());
  // The frame is the topic, a space, then JSON with the keys in a fixed order.
  EXPECT_EQ(*frame, R"(spf.result {"client_ip":"192.0.2.1","helo":"mx.example.org",)"
                    R"("mail_from":"user@example.org","result":"pass","domain":"example.org"})");
}

TEST(Publisher, TopicIsConfiguredAndValuesAreEscaped) {
  // An empty subscription accepts every topic, so the configured "mail.spf" arrives unfiltered.
  Collector collector("");
  ASSERT_TRUE(collector.bound());
  configure_publishing(collector.endpoint(), "mail.spf");
  std::optional<std::string> frame;
  on_own_thread([&] {
    frame = publish_until_received(collector, "2001:db8::1", "bad\"helo\tname\x01",
                                   "caf\xC3\xA9@\xFF.example", "softfail", "example.org");
  });
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, R"(mail.spf {"client_ip":"2001:db8::1","helo":"bad\"helo\tname\u0001",)"
                    "\"mail_from\":\"caf\xC3\xA9@\\ufffd.example\","
                    R"("result":"softfail","domain":"example.org"})");
}

// Every detailed event takes the publisher's next seq, sent or not, so the
// first one the collector gets after the connection is up tells how many
// went before it.
TEST(Publisher, DetailedEventsCarryWorkerAndConsecutiveSeq) {
  Collector collector(kDefaultZmqTopic);
  ASSERT_TRUE(collector.bound());
  configure_publishing(collector.endpoint(), std::string(kDefaultZmqTopic), true);
  std::vector<std::string> frames;
  std::uint64_t first_seq = 0;
  on_own_thread([&] {
    Publisher& publisher = publisher_for_thread();
    ASSERT_TRUE(publisher.detail);
    publisher.worker = 7;
    EventDetail detail;
    detail.queue_id = "Q1";
    detail.authserv_id = "mx";
    detail.verdict_case = "whitelisted";
    std::optional<std::string> frame;
    for (int attempt = 0; attempt < kJoinAttempts && !frame; ++attempt) {
      publish_detailed_result(publisher, "192.0.2.1", "h", "a@b", "pass", "b", detail);
      frame = collector.receive(kPollMs);
    }
    ASSERT_TRUE(frame.has_value());
    // After a publish, publisher.seq equals the seq that event carried, as frames[0] ends with
    // first_seq.
    first_seq = publisher.seq;
    frames.push_back(*frame);
    for (int i = 0; i < 3; ++i) {
      publish_detailed_result(publisher, "192.0.2.1", "h", "a@b", "pass", "b", detail);
      // The longer one-second wait keeps a slow delivery from being counted as a missing frame
      // once the connection is up.
      if (auto next = collector.receive(kPollMs * 20)) frames.push_back(*next);
    }
    EXPECT_EQ(publisher.seq, first_seq + 3);
  });
  // Resets the configuration so later tests do not inherit detailed publishing.
  configure_publishing(std::nullopt, std::string(kDefaultZmqTopic));
  ASSERT_EQ(frames.size(), 4U);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string tail = ",\"worker\":7,\"seq\":" + std::to_string(first_seq + i) + "}";
    EXPECT_TRUE(frames[i].ends_with(tail)) << frames[i];
    EXPECT_NE(frames[i].find(R"("case":"whitelisted")"), std::string::npos) << frames[i];
  }
}

TEST(Publisher, WithoutSocketNoSeqIsUsed) {
  configure_publishing(std::nullopt, std::string(kDefaultZmqTopic), true);
  on_own_thread([] {
    Publisher& publisher = publisher_for_thread();
    // With no endpoint there is no socket, and the detailed event does not take a seq.
    publish_detailed_result(publisher, "192.0.2.1", "h", "a@b", "pass", "b", EventDetail{});
    EXPECT_EQ(publisher.seq, 0U);
  });
  configure_publishing(std::nullopt, std::string(kDefaultZmqTopic));
}

TEST(Publisher, SocketOptionsAreSetBeforeConnecting) {
  Collector collector(kDefaultZmqTopic);
  ASSERT_TRUE(collector.bound());
  // Keeps ":port" including the colon, so it can be appended to the bracketed IPv6 host.
  const std::string port = collector.endpoint().substr(collector.endpoint().rfind(':'));
  const struct {
    std::string endpoint;
    int ipv6;
  } cases[] = {
      {collector.endpoint(), 0},
      {"tcp://[::1]" + port, 1},
  };
  for (const auto& c : cases) {
    configure_publishing(c.endpoint, std::string(kDefaultZmqTopic));
    on_own_thread([&] {
      Publisher& publisher = publisher_for_thread();
      ASSERT_NE(publisher.socket, nullptr) << c.endpoint;
      // ZMQ_IPV6 is turned on only for the bracketed IPv6 endpoint; linger 0 and a send high-water
      // mark of 1000 are expected in both cases.
      EXPECT_EQ(int_option(publisher.socket.get(), ZMQ_IPV6), c.ipv6) << c.endpoint;
      EXPECT_EQ(int_option(publisher.socket.get(), ZMQ_LINGER), 0);
      EXPECT_EQ(int_option(publisher.socket.get(), ZMQ_SNDHWM), 1000);
    });
  }
}

TEST(Publisher, WithoutEndpointNothingIsCreated) {
  configure_publishing(std::nullopt, std::string(kDefaultZmqTopic));
  on_own_thread([] {
    Publisher& publisher = publisher_for_thread();
    // Set-up counts as done even with nothing created, so later calls return the same empty
    // publisher and publishing is a no-op.
    EXPECT_TRUE(publisher.initialised);
    EXPECT_EQ(publisher.context, nullptr);
    EXPECT_EQ(publisher.socket, nullptr);
    publish_result(publisher, "192.0.2.1", "mx", "a@example.org", "pass", "example.org");
    EXPECT_EQ(&publisher_for_thread(), &publisher);
  });
}

TEST(Publisher, EndpointLimitIs511Bytes) {
  // inproc connects succeed without a peer, so only the length decides.
  const std::string prefix = "inproc://";
  const struct {
    std::size_t length;
    bool connected;
  } cases[] = {{511, true}, {512, false}, {4096, false}};
  for (const auto& c : cases) {
    configure_publishing(prefix + std::string(c.length - prefix.size(), 'x'),
                         std::string(kDefaultZmqTopic));
    on_own_thread([&] {
      Publisher& publisher = publisher_for_thread();
      EXPECT_TRUE(publisher.initialised);
      EXPECT_EQ(publisher.socket != nullptr, c.connected) << c.length;
      EXPECT_EQ(publisher.context != nullptr, c.connected) << c.length;
    });
  }
}

TEST(Publisher, FailedSetUpLeavesNoSocketAndIsNotRetried) {
  const std::string_view endpoints[] = {"nonsense", "tcp://127.0.0.1",
                                        std::string_view("inproc://a\0b", 12)};
  for (const std::string_view endpoint : endpoints) {
    configure_publishing(std::string(endpoint), std::string(kDefaultZmqTopic));
    on_own_thread([] {
      Publisher& publisher = publisher_for_thread();
      EXPECT_TRUE(publisher.initialised);
      EXPECT_EQ(publisher.socket, nullptr);
      EXPECT_EQ(publisher.context, nullptr);
    });
  }
  // A thread that already set up keeps its outcome although the endpoint changed.
  Collector collector(kDefaultZmqTopic);
  ASSERT_TRUE(collector.bound());
  on_own_thread([&] {
    // The first call on this thread sets up with "nonsense" and fails. Reconfiguring to a good
    // endpoint does not change this thread's outcome, since set-up happens once per thread.
    configure_publishing("nonsense", std::string(kDefaultZmqTopic));
    EXPECT_EQ(publisher_for_thread().socket, nullptr);
    configure_publishing(collector.endpoint(), std::string(kDefaultZmqTopic));
    EXPECT_EQ(publisher_for_thread().socket, nullptr);
  });
}

TEST(Publisher, AbsentCollectorDropsEventsWithoutBlocking) {
  std::string endpoint;
  {
    // The probe binds to find a free port and closes at the end of this block, leaving the port
    // free for the publisher to connect to.
    const Collector probe(kDefaultZmqTopic);  // finds a free loopback port
    ASSERT_TRUE(probe.bound());
    endpoint = probe.endpoint();
  }
  configure_publishing(endpoint, std::string(kDefaultZmqTopic));
  std::vector<std::string> frames;
  on_own_thread([&] {
    Publisher& publisher = publisher_for_thread();
    ASSERT_NE(publisher.socket, nullptr);
    // Nobody listens: every send returns at once, well past the high-water mark.
    for (int i = 0; i < 3 * kPublisherSendHighWaterMark; ++i) {
      publish_result(publisher, "192.0.2.1", "early", "a@example.org", "pass", "example.org");
    }
    // The collector binds only now, after every "early" send has returned.
    Collector collector(kDefaultZmqTopic, endpoint);
    ASSERT_TRUE(collector.bound());
    const std::optional<std::string> first = publish_until_received(
        collector, "192.0.2.1", "late", "a@example.org", "pass", "example.org");
    ASSERT_TRUE(first.has_value());
    frames.push_back(*first);
    while (std::optional<std::string> frame = collector.receive(kPollMs)) frames.push_back(*frame);
  });
  ASSERT_FALSE(frames.empty());
  for (const std::string& frame : frames) {
    // Only "late" frames arrive, so the early events were dropped rather than queued for the new
    // collector.
    EXPECT_NE(frame.find(R"("helo":"late")"), std::string::npos) << frame;
  }
}

TEST(Publisher, EveryThreadHasItsOwnSocket) {
  Collector collector(kDefaultZmqTopic);
  ASSERT_TRUE(collector.bound());
  configure_publishing(collector.endpoint(), std::string(kDefaultZmqTopic));
  constexpr std::size_t kThreads = 3;
  std::array<void*, kThreads> sockets{};
  // Every thread keeps its publisher until all have looked, so that no
  // socket is freed and its address reused before the comparison.
  std::latch all_looked(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Publisher& publisher = publisher_for_thread();
      sockets[i] = publisher.socket.get();
      EXPECT_EQ(&publisher_for_thread(), &publisher);
      // Every thread waits here until all three have read their socket, so no publisher is freed
      // and its address reused before the pointers are compared.
      all_looked.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_NE(sockets[0], nullptr);
  EXPECT_NE(sockets[0], sockets[1]);
  EXPECT_NE(sockets[1], sockets[2]);
  EXPECT_NE(sockets[0], sockets[2]);
}

}  // namespace
}  // namespace tessvane
