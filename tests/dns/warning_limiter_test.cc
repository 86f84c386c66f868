#include "dns/warning_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/health_marks.h"

namespace tessvane {
namespace {

// The occurrences at these times (ms) that are logged, with their suffixes.
std::vector<std::string> logged(const std::vector<std::int64_t>& times) {
  WarningLimiter limiter;
  std::vector<std::string> out;
  for (const std::int64_t t : times) {
    if (limiter.admit(t)) out.push_back(std::to_string(t) + limiter.suffix());
  }
  return out;
}

TEST(WarningLimiter, OnePerWindowWithTheCountOfThoseHeldBack) {
  EXPECT_EQ(logged({0}), std::vector<std::string>{"0"});
  EXPECT_EQ(logged({5, 6, 7, 10'004, 10'005, 10'006}),
            (std::vector<std::string>{"5", "10005 (3 more since the last)"}));
  // A quiet window: the next one is logged at once and owes nothing.
  EXPECT_EQ(logged({0, 50'000, 50'001, 90'000}),
            (std::vector<std::string>{"0", "50000", "90000 (1 more since the last)"}));
}

TEST(HealthMarks, EveryReturnFromDownToUpCountsAsARecovery) {
  HealthMarks marks(2);
  EXPECT_EQ(marks.recoveries(), 0u);
  marks.set_up(0, true);  // already up: nothing came back
  EXPECT_EQ(marks.recoveries(), 0u);
  marks.set_up(1, false);
  marks.set_up(1, false);
  EXPECT_EQ(marks.recoveries(), 0u);
  marks.set_up(1, true);
  EXPECT_EQ(marks.recoveries(), 1u);
  marks.set_up(7, false);  // beyond the count: ignored
  marks.set_up(7, true);
  EXPECT_EQ(marks.recoveries(), 1u);
  marks.set_up(0, false);
  marks.set_up(0, true);
  EXPECT_EQ(marks.recoveries(), 2u);
}

}  // namespace
}  // namespace tessvane
