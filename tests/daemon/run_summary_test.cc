// The SIGUSR1 summary line: what a snapshot of the run says.

#include "daemon/run_summary.h"

#include "spf/spf_result.h"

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
      {{3600, 2, 4, 4, 1, 1, {}},
       "summary: up 3600s, config generation 2, workers 4 (4 on the current generation), "
       "nameservers up 1 of 1, messages 0 (none 0, neutral 0, pass 0, fail 0, softfail 0, "
       "temperror 0, permerror 0), tempfail 0, dns queries 0 (timeouts 0), cache hits 0 of 0 "
       "lookups"},
      {{0, 0, 1, 0, std::nullopt, 0, {}},
       "summary: up 0s, config generation 0, workers 1 (0 on the current generation), "
       "nameservers not monitored, messages 0 (none 0, neutral 0, pass 0, fail 0, softfail 0, "
       "temperror 0, permerror 0), tempfail 0, dns queries 0 (timeouts 0), cache hits 0 of 0 "
       "lookups"},
      {{59, 7, 8, 6, 0, 3, {}},
       "summary: up 59s, config generation 7, workers 8 (6 on the current generation), "
       "nameservers up 0 of 3, messages 0 (none 0, neutral 0, pass 0, fail 0, softfail 0, "
       "temperror 0, permerror 0), tempfail 0, dns queries 0 (timeouts 0), cache hits 0 of 0 "
       "lookups"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_run_summary(c.snapshot), c.line);
}

TEST(RunSummary, SumsTheWorkersMessageCounters) {
  MessageCounters first;
  MessageCounters second;
  first.by_result[static_cast<std::size_t>(SpfResult::Pass)].add();
  first.by_result[static_cast<std::size_t>(SpfResult::Pass)].add();
  second.by_result[static_cast<std::size_t>(SpfResult::Pass)].add();
  second.by_result[static_cast<std::size_t>(SpfResult::Fail)].add();
  second.tempfail(TempfailCause::HeaderLimit).add();
  first.tempfail(TempfailCause::HeaderNotQueued).add();
  first.dns.count(0, QueryOutcome::Answer);
  second.dns.count(0, QueryOutcome::Timeout);
  second.dns.count(1, QueryOutcome::NameError);
  second.dns.count(1, QueryOutcome::ReplyIgnored);  // no query of its own
  first.dns.cache.hits.add(7);
  second.dns.cache.hits.add(1);
  second.dns.cache.misses.add(4);
  RunSnapshot snapshot{10, 1, 2, 2, std::nullopt, 0, {}};
  add_worker_counters(snapshot, first);
  add_worker_counters(snapshot, second);
  EXPECT_EQ(format_run_summary(snapshot),
            "summary: up 10s, config generation 1, workers 2 (2 on the current generation), "
            "nameservers not monitored, messages 4 (none 0, neutral 0, pass 3, fail 1, "
            "softfail 0, temperror 0, permerror 0), tempfail 2, dns queries 3 (timeouts 1), "
            "cache hits 8 of 12 lookups");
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
