// What a resolver tells its query observer, against a real loopback server.

#include "dns/query_observer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "dns/resolver.h"
#include "support/dns_responder.h"

namespace tessvane {
namespace {

using testing::DnsResponder;

// Every call as one text, in order.
class RecordingObserver final : public QueryObserver {
 public:
  // The type is printed as a number, so an A lookup reads "1".
  void query_started(std::string_view name, std::uint8_t type) noexcept override {
    calls.push_back(cat("start ", name, " ", type));
  }
  void answered_from_cache() noexcept override { calls.push_back("cache"); }
  void retrying_over_tcp() noexcept override { calls.push_back("tcp"); }
  void query_ended(std::span<const ResourceRecord> records,
                   std::optional<ErrorCode> error) noexcept override {
    // When an error is given, only its name is kept and the records are ignored; otherwise only
    // the record count is kept.
    calls.push_back(error ? cat("end error.", error_name(*error))
                          : cat("end ", records.size(), " records"));
  }
  void warning(std::string_view text) noexcept override { calls.push_back(cat("warn ", text)); }

  // Hands back the calls so far and leaves the list empty, so each lookup's calls are compared on
  // their own.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
};

class QueryObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(responder_.running());
    ASSERT_TRUE(responder_.set_zone(R"({
      "a.test": {"A": ["192.0.2.1", "192.0.2.2"]},
      "b.test": {"A": ["192.0.2.1"]},
      "empty.test": {"MX": [[10, "mx.test"]]}})"));
    ResolverConfig config;
    config.nameservers = {"127.0.0.1"};
    config.port = responder_.port();
    // A short time-out and no retries keep the failing lookups quick.
    config.timeout_ms = 150;
    config.retries = 0;
    auto built = Resolver::build(config);
    ASSERT_TRUE(built);
    // resolver_ is held in an optional so it can be built here, once the responder's port is
    // known. It holds a pointer to observer_, which is declared earlier and so destroyed after it.
    resolver_.emplace(std::move(*built));
    resolver_->set_observer(&observer_);
  }

  DnsResponder responder_;
  RecordingObserver observer_;
  std::optional<Resolver> resolver_;
};

TEST_F(QueryObserverTest, EachLookupIsReportedWithHowItWasAnswered) {
  // b.test is truncated once over UDP and so retried over TCP. empty.test replies once with RA
  // clear.
  ASSERT_TRUE(responder_.add_action(R"({"name": "b.test", "transport": "udp", "tc": true})"));
  ASSERT_TRUE(responder_.add_action(R"({"name": "empty.test", "ra_clear": true})"));
  const struct {
    std::string_view name;
    std::vector<std::string> calls;
  } cases[] = {
      {"a.test", {"start a.test 1", "end 2 records"}},
      {"a.test", {"start a.test 1", "cache", "end 2 records"}},
      {"b.test", {"start b.test 1", "tcp", "end 1 records"}},
      {"gone.test", {"start gone.test 1", "end error.DnsNameError"}},
      {"gone.test", {"start gone.test 1", "cache", "end error.DnsNameError"}},
      {"empty.test",
       {"start empty.test 1",
        "warn nameserver 127.0.0.1 answers without recursion: lookups outside its own zones fail",
        "end 0 records"}},
      {"bad..name", {"start bad..name 1", "end error.EmptyLabel"}},
  };
  // The cases share one resolver and run in order, so the second a.test and gone.test lookups find
  // the cache. bad..name gives only its start and error lines.
  for (const auto& c : cases) {
    static_cast<void>(resolver_->query(c.name, kTypeA));
    EXPECT_EQ(observer_.take(), c.calls) << c.name;
  }
}

TEST_F(QueryObserverTest, WithoutAnObserverNothingIsReported) {
  // With the observer cleared, even a successful lookup leaves the recording empty.
  resolver_->set_observer(nullptr);
  ASSERT_TRUE(resolver_->query("a.test", kTypeA));
  EXPECT_TRUE(observer_.calls.empty());
}

}  // namespace
}  // namespace tessvane
