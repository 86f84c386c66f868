// The SIGUSR1 summary line: what a snapshot of the run says.

#include "daemon/run_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessvane {
namespace {

TEST(RunSummary, FormatsEverySnapshotField) {
  struct Case {
    RunSnapshot snapshot;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{3600, 2, 4, 4, 1, 1},
       "summary: up 3600s, config generation 2, workers 4 (4 on the current generation), "
       "nameservers up 1 of 1"},
      {{0, 0, 1, 0, std::nullopt, 0},
       "summary: up 0s, config generation 0, workers 1 (0 on the current generation), "
       "nameservers not monitored"},
      {{59, 7, 8, 6, 0, 3},
       "summary: up 59s, config generation 7, workers 8 (6 on the current generation), "
       "nameservers up 0 of 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_run_summary(c.snapshot), c.line);
}

TEST(RunSummary, SnapshotWithoutMonitorOrWorkers) {
  const RunSnapshot snapshot = take_run_snapshot(0, 0, nullptr);
  EXPECT_GT(snapshot.uptime_s, 0);  // since the epoch
  EXPECT_EQ(snapshot.workers, 0u);
  EXPECT_EQ(snapshot.workers_current, 0u);
  EXPECT_FALSE(snapshot.nameservers_up.has_value());
}

}  // namespace
}  // namespace tessvane
