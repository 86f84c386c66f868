// What the end-of-message handler publishes, read by a real ZeroMQ SUB
// socket. The publisher is per thread, so the messages are handled on a
// thread of their own, which first publishes until the collector hears it
// (the subscription reaches the publisher only once the connection is up).

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/list_holder.h"
#include "config/settings.h"
#include "evaluator_run.h"
#include "policy/evaluate_message.h"
#include "policy/publisher.h"
#include "support/dns_responder.h"
#include "support/temp_dir.h"
#include "zmq_collector.h"

namespace tessvane {
namespace {

using testing::Collector;

// Timeout of each receive; with kJoinAttempts polls, join waits about 5 s (100 × 50 ms) at most,
// plus the time spent publishing.
constexpr int kPollMs = 50;
constexpr int kJoinAttempts = 100;  // bounds the wait for the PUB/SUB connection

// Publishes a marker through the policy's publisher until the collector has
// it, then drains what else arrived, so that the next frame is the handler's.
bool join(Collector& collector, Publisher& publisher) {
  for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
    // ZeroMQ drops what a PUB socket sends before a subscription reaches it, so the marker is sent
    // again until one copy arrives.
    publish_result(publisher, "", "", "", "none", "join.invalid");
    if (collector.receive(kPollMs)) {
      // Later copies of the marker are drained until a whole poll passes with nothing, so the next
      // frame received is the handler's.
      while (collector.receive(kPollMs)) {
      }
      return true;
    }
  }
  return false;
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

// The event with its two values that change from run to run replaced: a
// "time" of the form 2026-12-13T09:38:06.123Z by T, the digits of
// "elapsed_ms" by E. A time of another form is left, so that it shows.
std::string with_time_and_elapsed_masked(std::string text) {
  // True when count characters from position at exist and are all ASCII digits; past the end of
  // the text it is false, so a short string never matches.
  const auto digits_at = [&text](std::size_t at, std::size_t count) {
    if (at + count > text.size()) return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(at + count),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  constexpr std::string_view kTime = "\"time\":\"";
  // Only the first "time" key is looked at.
  if (const std::size_t at = text.find(kTime); at != std::string::npos) {
    const std::size_t start = at + kTime.size();
    // YYYY-MM-DDTHH:MM:SS.mmmZ: digits at these offsets, these separators.
    const bool well_formed = digits_at(start, 4) && digits_at(start + 5, 2) &&
                             digits_at(start + 8, 2) && digits_at(start + 11, 2) &&
                             digits_at(start + 14, 2) && digits_at(start + 17, 2) &&
                             digits_at(start + 20, 3) && text.compare(start + 4, 1, "-") == 0 &&
                             text.compare(start + 7, 1, "-") == 0 &&
                             text.compare(start + 10, 1, "T") == 0 &&
                             text.compare(start + 13, 1, ":") == 0 &&
                             text.compare(start + 16, 1, ":") == 0 &&
                             text.compare(start + 19, 1, ".") == 0 &&
                             text.compare(start + 23, 1, "Z") == 0;
    // The whole 24-character value becomes "T", giving "time":"T".
    if (well_formed) text.replace(start, 24, "T");
  }
  constexpr std::string_view kElapsed = "\"elapsed_ms\":";
  if (const std::size_t at = text.find(kElapsed); at != std::string::npos) {
    const std::size_t start = at + kElapsed.size();
    std::size_t end = start;
    while (digits_at(end, 1)) ++end;
    // Only a run of at least one digit followed by a comma is masked: "elapsed_ms":17,"worker"
    // becomes "elapsed_ms":E,"worker"; anything else is left so a mismatch shows.
    if (end > start && end < text.size() && text[end] == ',') text.replace(start, end - start, "E");
  }
  return text;
}

class EvaluateMessagePublish : public ::testing::Test {
 protected:
  void TearDown() override {
    whitelist_holder().release_all();
    trusted_relays_holder().release_all();
    // Publishing is set back to no endpoint and the default topic, so no later test publishes to
    // this collector.
    configure_publishing(std::nullopt, std::string(kDefaultZmqTopic));
    settings() = saved;
  }

  const Settings saved = settings();
  testing::DnsResponder dns;
  testing::TempDir dir;
  Collector collector;
};

TEST_F(EvaluateMessagePublish, EventsOfEachCaseButRelaysWhitelistedAndAuthenticatedClients) {
  // An empty endpoint means the collector has no socket to receive on.
  ASSERT_FALSE(collector.endpoint().empty());
  ASSERT_TRUE(dns.running());
  ASSERT_TRUE(dns.set_zone(R"({"example.org": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]}})"));
  settings().nameservers = {"127.0.0.1"};
  settings().dns_port = dns.port();
  settings().dns_retries = 0;
  publish_list(trusted_relays_holder(), dir.write("relays", "203.0.113.5\n"));
  publish_list(whitelist_holder(), dir.write("whitelist", "203.0.113.5\n198.51.100.9\n"));
  // Each frame begins with this topic, a space, then the JSON event.
  configure_publishing(collector.endpoint(), "spf.result");
  // With this key the client whose AuthType is PLAIN is skipped as authenticated.
  settings().skip_authenticated = true;

  std::vector<std::optional<std::string>> frames;
  bool joined = false;
  // The run and its evaluator are built inside the thread because the publisher is per thread;
  // joined and frames are written here and read only after join, which orders those accesses.
  std::thread worker([&] {
    testing::EvaluatorRun run;
    // The markers go through the same publisher the evaluator uses for its events.
    joined = join(collector, run.evaluator.publisher());
    if (!joined) return;
    MilterConnection connection{UniqueFd(), {}};
    connection.actions = kSmfifAddHdrs;
    connection.helo = "mx.example.net";
    connection.sender = "<user@example.org>";
    const struct {
      char family;
      std::string client;
      std::string auth_type;
    } messages[] = {
        {'6', "203.0.113.5", ""},         // trusted relay: not published
        {'6', "198.51.100.9", ""},        // whitelisted: not published
        {'4', "192.0.2.10", "PLAIN"},     // authenticated: not published
        {'L', "", ""},                    // local submission
        {'6', "::ffff:192.0.2.10", ""},  // evaluated as IPv4, published as received
        {'4', "not-an-ip", ""},           // malformed
    };
    for (const auto& m : messages) {
      // Clears the previous message's output so the queue never fills across messages.
      connection.output = {};
      connection.connect_family = m.family;
      connection.macros[static_cast<std::size_t>(MacroSlot::ClientAddr)] = m.client;
      connection.macros[static_cast<std::size_t>(MacroSlot::AuthType)] = m.auth_type;
      // Marks AuthType as sent for this message; only a macro marked so can make the client count
      // as authenticated.
      connection.macros_of_message =
          static_cast<std::uint8_t>(1U << static_cast<unsigned>(MacroSlot::AuthType));
      // Every case is accepted, whether it is published or not.
      EXPECT_EQ(run.answer(connection), MilterResponse::Accept) << m.client;
    }
    // Four reads for three expected events; the fourth waits 1000 ms (kPollMs × 20) and must get
    // nothing.
    for (int i = 0; i < 4; ++i) frames.push_back(collector.receive(kPollMs * 20));
  });
  worker.join();
  ASSERT_TRUE(joined);
  ASSERT_EQ(frames.size(), 4u);
  // The three skipped clients publish nothing, so the first frame is the local submission, with an
  // empty client_ip.
  EXPECT_EQ(frames[0], R"(spf.result {"client_ip":"","helo":"mx.example.net",)"
                       R"("mail_from":"user@example.org","result":"none","domain":"example.org"})");
  EXPECT_EQ(frames[1], R"(spf.result {"client_ip":"::ffff:192.0.2.10","helo":"mx.example.net",)"
                       R"("mail_from":"user@example.org","result":"pass","domain":"example.org"})");
  EXPECT_EQ(frames[2], R"(spf.result {"client_ip":"not-an-ip","helo":"mx.example.net",)"
                       R"("mail_from":"user@example.org","result":"permerror",)"
                       R"("domain":"example.org"})");
  EXPECT_EQ(frames[3], std::nullopt) << "nothing else was published";
}

// With ZmqEventDetail every case is published, relays and whitelisted
// clients too, each with its case, reason and the worker's next seq. The
// time and elapsed time vary and are checked for their form only.
TEST_F(EvaluateMessagePublish, DetailedEventsOfEveryCase) {
  ASSERT_FALSE(collector.endpoint().empty());
  ASSERT_TRUE(dns.running());
  ASSERT_TRUE(dns.set_zone(R"({"example.org": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]}})"));
  settings().nameservers = {"127.0.0.1"};
  settings().dns_port = dns.port();
  settings().dns_retries = 0;
  settings().authserv_id = "mx.detail.test";
  publish_list(trusted_relays_holder(), dir.write("relays", "203.0.113.5\n"));
  publish_list(whitelist_holder(), dir.write("whitelist", "198.51.100.9\n"));
  // The third argument turns on the detailed event, with queue_id, time, authserv_id, reason,
  // case, elapsed_ms, worker and seq.
  configure_publishing(collector.endpoint(), "spf.result", true);

  const struct {
    char family;
    std::string client;
    std::string_view expected;  // after "domain":"example.org"
  } messages[] = {
      {'6', "203.0.113.5",
       R"("result":"none","domain":"example.org","queue_id":"Q1","time":"T",)"
       R"("authserv_id":"mx.detail.test","reason":"trusted relay; not evaluated",)"
       R"("case":"trusted_relay","elapsed_ms":E,"worker":0,"seq":1})"},
      {'6', "198.51.100.9",
       R"("result":"pass","domain":"example.org","queue_id":"Q2","time":"T",)"
       R"("authserv_id":"mx.detail.test","reason":"client is whitelisted",)"
       R"("case":"whitelisted","elapsed_ms":E,"worker":0,"seq":2})"},
      {'L', "",
       R"("result":"none","domain":"example.org","queue_id":"Q3","time":"T",)"
       R"("authserv_id":"mx.detail.test","reason":"no client IP: local submission",)"
       R"("case":"local_submission","elapsed_ms":E,"worker":0,"seq":3})"},
      {'4', "",
       R"("result":"permerror","domain":"example.org","queue_id":"Q4","time":"T",)"
       R"("authserv_id":"mx.detail.test","reason":"client IP address missing or malformed",)"
       R"("case":"missing_address","elapsed_ms":E,"worker":0,"seq":4})"},
      {'4', "not-an-ip",
       R"("result":"permerror","domain":"example.org","queue_id":"Q5","time":"T",)"
       R"("authserv_id":"mx.detail.test","reason":"client IP address missing or malformed",)"
       R"("case":"malformed_address","elapsed_ms":E,"worker":0,"seq":5})"},
      {'4', "192.0.2.10",
       R"("result":"pass","domain":"example.org","queue_id":"Q6","time":"T",)"
       R"("authserv_id":"mx.detail.test","reason":"","case":"evaluated","elapsed_ms":E,)"
       R"("worker":0,"seq":6})"},
  };
  std::vector<std::optional<std::string>> frames;
  bool joined = false;
  std::thread worker([&] {
    testing::EvaluatorRun run;
    joined = join(collector, run.evaluator.publisher());
    if (!joined) return;
    MilterConnection connection{UniqueFd(), {}};
    connection.actions = kSmfifAddHdrs;
    connection.helo = "mx.example.net";
    connection.sender = "<user@example.org>";
    // Q1 to Q6 follow the order of messages, as seq 1 to 6 do; seq starts at 1 although join
    // published markers before.
    int queue_id = 0;
    for (const auto& m : messages) {
      connection.output = {};
      connection.connect_family = m.family;
      connection.macros[static_cast<std::size_t>(MacroSlot::ClientAddr)] = m.client;
      connection.macros[static_cast<std::size_t>(MacroSlot::QueueId)] =
          "Q" + std::to_string(++queue_id);
      EXPECT_EQ(run.answer(connection), MilterResponse::Accept) << m.client;
    }
    // One read more than there are messages, which must come back empty.
    for (std::size_t i = 0; i <= std::size(messages); ++i) {
      frames.push_back(collector.receive(kPollMs * 20));
    }
  });
  worker.join();
  ASSERT_TRUE(joined);
  ASSERT_EQ(frames.size(), std::size(messages) + 1);
  for (std::size_t i = 0; i < std::size(messages); ++i) {
    ASSERT_TRUE(frames[i].has_value()) << i;
    // Time and elapsed are masked before the compare, so only their form is checked.
    const std::string shown = with_time_and_elapsed_masked(*frames[i]);
    // Each frame: topic, client_ip as given, the fixed helo and mail_from, then the tail from the
    // case.
    EXPECT_EQ(shown, R"(spf.result {"client_ip":")" + messages[i].client +
                         R"(","helo":"mx.example.net","mail_from":"user@example.org",)" +
                         std::string(messages[i].expected));
  }
  EXPECT_EQ(frames.back(), std::nullopt) << "nothing else was published";
}

}  // namespace
}  // namespace tessvane
