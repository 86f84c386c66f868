// Loading with a report, as the configuration check does: every bad key is
// collected (not only the first), values that fall back to their defaults
// are named, and nothing is written to standard error meanwhile. Without a
// report loading stops at the first bad key, as start-up always has.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_fixture.h"
#include "config/config_load.h"
#include "support/log_capture.h"

namespace tessvane {
namespace {

using testing::LogCapture;
using testing::StderrCapture;
using testing::TempDir;

// Reported keeps the load result, the collected report and whatever reached standard error.
struct Reported {
  Result<Settings> loaded;
  LoadReport report;
  std::string stderr_text;
};

// The content is written to a fresh directory and loaded with a report. The log is captured so
// that logging does not leak into the test output.
Reported load_reported(std::string_view content) {
  TempDir dir;
  LogCapture log;
  StderrCapture err;
  // Reported has no default for loaded, so it starts as an Unexpected failure until load_settings
  // replaces it.
  Reported out{fail(ErrorCode::Unexpected), {}, {}};
  out.loaded = load_settings(dir.write("tessvane.conf", content), &out.report);
  out.stderr_text = err.take();
  return out;
}

struct FallbackCase {
  const char* line;
  const char* problem;
};

// With a report, a malformed value still lets loading succeed. It adds one problem that does not
// stop start-up, reading "config: [global] K = V is malformed; K keeps its default". Examples are
// 256 for DnsRetries, which must fit in 255, and 0 for DnsTimeout.
TEST(LoadReport, NamesEveryValueThatKeepsItsDefault) {
  const std::vector<FallbackCase> cases = {
      {"MaxConnections = 12x", "config: [global] MaxConnections = 12x is malformed; "
                               "MaxConnections keeps its default"},
      {"WorkerThreads = -3", "WorkerThreads = -3 is malformed"},
      {"DnsRetries = 256", "DnsRetries = 256 is malformed"},
      {"MaxEvaluationMs = 1e3", "MaxEvaluationMs = 1e3 is malformed"},
      {"MaxHeaderBytes = 512KiB", "MaxHeaderBytes = 512KiB is malformed"},
      {"Foreground = on", "Foreground = on is malformed"},
      {"DnsTimeout = 0", "DnsTimeout = 0 is malformed"},
      {"LogLevel = notice", "LogLevel = notice is malformed"},
      {"SyslogFacility = local9", "SyslogFacility = local9 is malformed"},
  };
  for (const auto& c : cases) {
    const auto out = load_reported(std::string(c.line) + "\n");
    ASSERT_TRUE(out.loaded.has_value()) << c.line;
    ASSERT_EQ(out.report.problems.size(), 1u) << c.line;
    EXPECT_NE(out.report.problems[0].text.find(c.problem), std::string::npos)
        << c.line << ": " << out.report.problems[0].text;
    EXPECT_FALSE(out.report.problems[0].stops_start) << c.line;
  }
}

// Names and booleans match in any case, and sizes accept a spaced "10 MB". A repeated key such as
// LogLevel reports nothing.
TEST(LoadReport, WellFormedValuesAndKnownNamesReportNothing) {
  const auto out = load_reported(
      "MaxConnections = 1_000\nLogLevel = DEBUG\nSyslogFacility = Mail\nLogLevel = Info\n"
      "Foreground = YES\nMaxHeaderBytes = 10 MB\nUMask = 027\nDnsTimeout = 3\n");
  ASSERT_TRUE(out.loaded.has_value());
  // The message indexes problems[0], but it is streamed only when the vector is not empty.
  EXPECT_TRUE(out.report.problems.empty()) << out.report.problems[0].text;
  EXPECT_EQ(out.loaded->max_connections, 1000u);
}

// Problems come out in section order: [global], [Global], then [listener:mta], with malformed
// values after all key problems. Keys in [Global] get a note that does not stop start-up. The
// unknown and misplaced keys still make loading return InvalidConfiguration.
TEST(LoadReport, CollectsEveryBadKeyAndStillRefuses) {
  const auto out = load_reported(
      "Bogus = 1\nMaxConnections = x\n[Global]\nUser = nobody\n"
      "[listener:mta]\nSocket = inet:8890@127.0.0.1\nMaxHeaders = 3\nAlso = 2\n");
  EXPECT_EQ(out.loaded, fail(ErrorCode::InvalidConfiguration));
  const std::vector<ConfigProblem> expected = {
      {"config: [global] unrecognized key \"Bogus\" (typo?); refusing to start", true},
      {"config: [Global] key \"User\" has no effect: only [global] is read", false},
      {"config: [listener:mta] key \"MaxHeaders\" is a global key with no effect here; move it "
       "to [global]. Refusing to start",
       true},
      {"config: [listener:mta] unrecognized key \"Also\" (typo?); refusing to start", true},
      {"config: [global] MaxConnections = x is malformed; MaxConnections keeps its default",
       false},
  };
  EXPECT_EQ(out.report.problems, expected);
  // The collected messages replace the direct writes of start-up.
  EXPECT_EQ(out.stderr_text, "");
  // despite_errors keeps the settings read anyway, here the one listener from [listener:mta].
  ASSERT_TRUE(out.report.despite_errors.has_value());
  EXPECT_EQ(out.report.despite_errors->listeners.size(), 1u);
}

// A bad UMask stays fatal under a report: loading returns InvalidMode and the problem stops
// start-up.
TEST(LoadReport, BadUMaskIsNamedAndFatal) {
  const auto out = load_reported("UMask = 8\n");
  EXPECT_EQ(out.loaded, fail(ErrorCode::InvalidMode));
  ASSERT_EQ(out.report.problems.size(), 1u);
  EXPECT_NE(out.report.problems[0].text.find("UMask = 8 is not an octal number"),
            std::string::npos);
  EXPECT_TRUE(out.report.problems[0].stops_start);
}

// Reading carries on past the bad UMask, and every listener fault is named in order. Section a
// uses the Postfix form, c has no Socket, and d's bracketed IPv6 form gets the hint inet:25@::1.
// despite_errors keeps MaxConnections 7 and only the valid listener from b. listener_sections
// lists that listener's section name.
TEST(LoadReport, EveryBadListenerIsNamedAfterABadUMaskAndTheRestStillRead) {
  const auto out = load_reported(
      "UMask = 9\nMaxConnections = 7\n[listener:a]\nSocket = inet:127.0.0.1:8890\n"
      "[listener:b]\nSocket = inet:8891@127.0.0.1\n[listener:c]\n"
      "[listener:d]\nSocket = inet:[::1]:25\n");
  EXPECT_EQ(out.loaded, fail(ErrorCode::InvalidMode));
  std::vector<std::string> texts;
  for (const auto& problem : out.report.problems) {
    EXPECT_TRUE(problem.stops_start) << problem.text;
    texts.push_back(problem.text);
  }
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find("UMask = 9"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("[listener:a] Socket=inet:127.0.0.1:8890 is not a valid listen "
                          "address"),
            std::string::npos)
      << texts[1];
  EXPECT_NE(texts[1].find("Postfix's inet:host:port form is written inet:8890@127.0.0.1 here"),
            std::string::npos)
      << texts[1];
  EXPECT_NE(texts[2].find("[listener:c] has no Socket setting"), std::string::npos) << texts[2];
  EXPECT_NE(texts[3].find("is written inet:25@::1 here"), std::string::npos) << texts[3];
  ASSERT_TRUE(out.report.despite_errors.has_value());
  EXPECT_EQ(out.report.despite_errors->max_connections, 7u);
  EXPECT_EQ(out.report.despite_errors->listeners,
            (std::vector<ListenerSpec>{{"127.0.0.1", 8891, false}}));
  EXPECT_EQ(out.report.despite_errors->listener_sections,
            (std::vector<std::string>{"listener:b"}));
  EXPECT_EQ(out.stderr_text, "");
}

// With a report, a file that cannot be read becomes one fatal problem and standard error stays
// empty.
TEST(LoadReport, AnUnreadableFileIsAProblemNotAStandardErrorLine) {
  TempDir dir;
  LogCapture log;
  StderrCapture err;
  LoadReport report;
  const std::string path = dir.path() + "/absent.conf";
  EXPECT_EQ(load_settings(path, &report), fail(ErrorCode::FileNotFound));
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(report.problems, (std::vector<ConfigProblem>{
                                 {"failed to load config " + path + ": error.FileNotFound",
                                  true}}));
}

// Without a report, loading stops at "First", so "Second" is never mentioned.
TEST(LoadReport, WithoutReportTheFirstBadKeyStopsAndGoesToStandardError) {
  TempDir dir;
  LogCapture log;
  StderrCapture err;
  const auto loaded = load_settings(dir.write("tessvane.conf", "First = 1\nSecond = 2\n"));
  const std::string text = err.take();
  EXPECT_EQ(loaded, fail(ErrorCode::InvalidConfiguration));
  EXPECT_NE(text.find("\"First\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"Second\""), std::string::npos) << text;
}

}  // namespace
}  // namespace tessvane
