// MetricsListen: the TCP forms of a listener's Socket; anything else stops
// start-up and is named by the configuration check.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config_fixture.h"
#include "config/config_load.h"
#include "support/log_capture.h"

namespace tessvane {
namespace {

using testing::load_text;
using testing::LogCapture;
using testing::TempDir;

// Metrics serving is off unless MetricsListen is given.
TEST(MetricsListen, NoneByDefault) {
  TempDir dir;
  const auto loaded = load_text(dir, "AuthservID = mx\n");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->metrics_listen.has_value());
}

// The "inet:" prefix is optional, an IPv6 address is taken as written, and a port with no "@ip"
// listens on 0.0.0.0.
TEST(MetricsListen, AcceptsTheTcpFormsOfAListener) {
  struct Case {
    std::string value;
    ListenerSpec expected;
  };
  const Case cases[] = {
      {"inet:9750@127.0.0.1", {"127.0.0.1", 9750, false}},
      {"9750@127.0.0.1", {"127.0.0.1", 9750, false}},
      {"inet:9750@::1", {"::1", 9750, false}},
      {"inet:9750", {"0.0.0.0", 9750, false}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    LogCapture log;
    const auto loaded = load_text(dir, "MetricsListen = " + c.value + "\n");
    ASSERT_TRUE(loaded.has_value()) << c.value << ": " << error_name(loaded.error());
    EXPECT_EQ(loaded->metrics_listen, std::optional<ListenerSpec>(c.expected)) << c.value;
    EXPECT_TRUE(log.take_texts().empty()) << c.value;
  }
}

// Whatever error the message names, loading returns InvalidListenerSocket and logs one line. A
// host name like localhost is refused as an address. The Postfix-style inet:host:port form gets a
// hint showing how to write it here.
TEST(MetricsListen, RefusesWhatItCannotServeAndSaysWhy) {
  struct Case {
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"unix:/run/tessvane/metrics.sock",
       "config: [global] MetricsListen = unix:/run/tessvane/metrics.sock is not a valid metrics "
       "address (error.InvalidListenerSocket) -- expected inet:port@ip"},
      {"inet:9750@localhost",
       "config: [global] MetricsListen = inet:9750@localhost is not a valid metrics address "
       "(error.InvalidAddress) -- expected inet:port@ip"},
      {"inet:127.0.0.1:9750",
       "config: [global] MetricsListen = inet:127.0.0.1:9750 is not a valid metrics address "
       "(error.InvalidPort) -- expected inet:port@ip; Postfix's inet:host:port form is written "
       "inet:9750@127.0.0.1 here"},
      {"99999",
       "config: [global] MetricsListen = 99999 is not a valid metrics address "
       "(error.InvalidPort) -- expected inet:port@ip"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    {
      // This capture lives in the inner block, so it ends before the same value is loaded again
      // with a report.
      LogCapture log;
      EXPECT_EQ(load_text(dir, "MetricsListen = " + c.value + "\n"),
                fail(ErrorCode::InvalidListenerSocket))
          << c.value;
      EXPECT_EQ(log.take_texts(), std::vector<std::string>{c.message}) << c.value;
    }
    // With a LoadReport the same text comes back as the only problem, marked as stopping start-up.
    LoadReport report;
    const auto checked =
        load_settings(dir.write("checked.conf", "MetricsListen = " + c.value + "\n"), &report);
    EXPECT_FALSE(checked.has_value()) << c.value;
    EXPECT_EQ(report.problems, (std::vector<ConfigProblem>{{c.message, true}})) << c.value;
  }
}

}  // namespace
}  // namespace tessvane
