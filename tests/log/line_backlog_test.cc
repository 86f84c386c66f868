#include "log/line_backlog.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

namespace tessvane {
namespace {

std::vector<std::string> all_lines(const LineBacklog& backlog) {
  std::vector<std::string_view> views(backlog.size() + 1);
  views.resize(backlog.front(views));
  return {views.begin(), views.end()};
}

// Pushes and pops against a plain queue as the model: the ring keeps every
// line it accepts, in order, across many wraps, and refuses exactly when
// the bytes or the line count would exceed its bounds.
TEST(LineBacklog, KeepsLinesInOrderWithinItsBoundsAcrossWraps) {
  struct Case {
    std::size_t bytes, lines;
  };
  const Case cases[] = {{100, 1000}, {1000, 7}, {4096, 64}};
  for (const Case& c : cases) {
    LineBacklog backlog(c.bytes, c.lines);
    std::deque<std::string> model;
    std::size_t model_bytes = 0;
    std::size_t refusals = 0;
    for (std::size_t step = 0; step < 5000; ++step) {
      const std::string line(std::to_string(step) +
                             std::string(step * 7 % 41, static_cast<char>('a' + step % 26)));
      if (step % 3 != 2) {
        const bool pushed = backlog.push(line);
        if (pushed) {
          model.push_back(line);
          model_bytes += 2 + line.size();
        } else {
          ++refusals;
          // Refused only at the line bound or when the bytes, with at most
          // one record's worth left unused at the ring's end, would not fit.
          constexpr std::size_t kLongestRecord = 2 + 4 + 40;
          ASSERT_TRUE(model.size() == c.lines ||
                      model_bytes + 2 + line.size() + kLongestRecord > c.bytes)
              << "step " << step;
        }
        ASSERT_LE(model_bytes, c.bytes);
      } else {
        const std::size_t n = step % 2 + 1;
        backlog.pop(n);
        for (std::size_t i = 0; i < n && !model.empty(); ++i) {
          model_bytes -= 2 + model.front().size();
          model.pop_front();
        }
      }
      ASSERT_EQ(backlog.size(), model.size()) << "step " << step;
      ASSERT_EQ(all_lines(backlog), std::vector<std::string>(model.begin(), model.end()))
          << "step " << step;
    }
    EXPECT_GT(refusals, 0u) << "the bound was reached";
  }
}

TEST(LineBacklog, TakesExactlyItsCapacity) {
  LineBacklog backlog(10, 3);
  EXPECT_TRUE(backlog.empty());
  EXPECT_TRUE(backlog.push("abc"));  // 5 bytes with its length
  EXPECT_TRUE(backlog.push("de"));   // 9
  EXPECT_FALSE(backlog.push(""));    // would be 11
  EXPECT_FALSE(backlog.push("f"));   // nor does 3 more
  backlog.pop(1);
  EXPECT_TRUE(backlog.push("g"));  // 3 bytes at the start, below "de"
  EXPECT_TRUE(backlog.push(""));   // 2 more, up to "de"
  EXPECT_FALSE(backlog.push(""));  // three lines already
  EXPECT_EQ(all_lines(backlog), (std::vector<std::string>{"de", "g", ""}));
}

}  // namespace
}  // namespace tessvane
