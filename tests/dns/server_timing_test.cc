/*
 * Checks how ServerTiming turns reply times into a retransmission timeout held between kRtoFloorMs
 * and the ceiling given at construction. It also checks how timeouts start a doubling back-off
 * that a reply ends. Last, it checks how attempt_order ranks servers: rotation order from a start
 * index, servers in back-off after the rest, and servers the predicate rejects left out.
 */
#include "dns/server_timing.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessvane {
namespace {

TEST(ServerTiming, UnmeasuredServerStartsAtTheInitialRtoWithinTheCeiling) {
  // Before any reply the timeout is kInitialRtoMs, lowered to the ceiling when the ceiling is
  // smaller.
  EXPECT_EQ(ServerTiming(5000).rto_ms(), kInitialRtoMs);
  EXPECT_EQ(ServerTiming(300).rto_ms(), 300u);
  EXPECT_EQ(ServerTiming(1).rto_ms(), 1u);  // the ceiling wins over the floor
}

TEST(ServerTiming, RtoFollowsTheSmoothedRoundTripWithinFloorAndCeiling) {
  struct Case {
    std::vector<std::int64_t> samples_ms;
    std::uint32_t ceiling_ms;
    std::uint32_t rto_ms;
  };
  const Case cases[] = {
      {{0}, 5000, kRtoFloorMs},          // a resolver's cache: the floor
      {{100}, 5000, 300},                // srtt 100 + 4 * 50
      {{100, 100, 100}, 5000, 213},      // the variation shrinks: 100 + 4 * 28.125, rounded up
      {{2000}, 5000, 5000},              // 2000 + 4 * 1000 is above the ceiling
      {{40, 40, 40, 40, 40, 40}, 5000, kRtoFloorMs},
  };
  for (const Case& c : cases) {
    ServerTiming timing(c.ceiling_ms);
    for (const std::int64_t sample : c.samples_ms) timing.note_reply(sample);
    EXPECT_EQ(timing.rto_ms(), c.rto_ms) << c.samples_ms.size() << " samples";
    // Any reply, even one of 0 ms, marks the server measured.
    EXPECT_TRUE(timing.measured());
  }
}

TEST(ServerTiming, TimeoutsBackOffByDoublingUpToTheMaximumAndAReplyEndsIt) {
  ServerTiming timing(5000);
  const std::int64_t now = 1'000'000;
  EXPECT_FALSE(timing.in_backoff(now));
  // Each timeout doubles the back-off from 1000 ms until it stops at 30000, and each window ends
  // exactly at now plus the back-off.
  const std::int64_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (const std::int64_t backoff : expected) {
    timing.note_timeout(now);
    EXPECT_TRUE(timing.in_backoff(now + backoff - 1)) << backoff;
    EXPECT_FALSE(timing.in_backoff(now + backoff)) << backoff;
  }
  EXPECT_EQ(timing.failures(), 7u);
  // A single reply clears both the back-off and the failure count.
  timing.note_reply(3);
  EXPECT_FALSE(timing.in_backoff(now));
  EXPECT_EQ(timing.failures(), 0u);
}

TEST(AttemptOrder, RotationFirstThenServersInBackoffAndNoneMarkedDown) {
  std::vector<ServerTiming> servers(4, ServerTiming(5000));
  const std::int64_t now = 50'000;
  const auto all = [](std::size_t) { return true; };
  EXPECT_EQ(attempt_order(servers, 0, now, all), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(attempt_order(servers, 2, now, all), (std::vector<std::size_t>{2, 3, 0, 1}));
  servers[2].note_timeout(now);
  servers[0].note_timeout(now);
  // Rotation from 2 is 2, 3, 0, 1. Servers 3 and 1 are free and keep that order; then 2 and 0,
  // both in back-off, follow in the same order.
  EXPECT_EQ(attempt_order(servers, 2, now, all), (std::vector<std::size_t>{3, 1, 2, 0}));
  EXPECT_EQ(attempt_order(servers, 2, now, [](std::size_t i) { return i != 1; }),
            (std::vector<std::size_t>{3, 2, 0}));
  // Once the back-off has passed, the rotation alone decides again.
  EXPECT_EQ(attempt_order(servers, 2, now + kFirstBackoffMs, all),
            (std::vector<std::size_t>{2, 3, 0, 1}));
  EXPECT_TRUE(attempt_order(std::vector<ServerTiming>{}, 0, now, all).empty());
}

}  // namespace
}  // namespace tessvane
