#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/timer_queue.h"
#include "support/log_capture.h"

namespace tessvane {
namespace {

using testing::LogCapture;

std::string pid_text() {
  return std::to_string(getpid());
}

// Runs fn with standard error redirected into a pipe and returns what it wrote.
template <typename Fn>
std::string capture_stderr(Fn fn) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  return out;
}

TEST(Logger, SyslogLineCarriesPriorityIdentAndPid) {
  LogCapture capture;
  logger().set_ident("tessvane");
  logger().facility = 16;  // local0
  log_message(Severity::Err, "first");
  logger().facility = 2;  // mail
  log_message(Severity::Info, "second");
  EXPECT_EQ(capture.take_lines(),
            (std::vector<std::string>{"<131>tessvane[" + pid_text() + "]: first",
                                      "<22>tessvane[" + pid_text() + "]: second"}));
}

TEST(Logger, LevelGatesBySeverity) {
  struct Case {
    std::uint8_t level;
    bool err, warning, info, debug;
  };
  const Case cases[] = {
      {3, true, false, false, false},
      {4, true, true, false, false},
      {6, true, true, true, false},
      {7, true, true, true, true},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    logger().level = c.level;
    EXPECT_EQ(log_enabled(Severity::Err), c.err);
    EXPECT_EQ(log_enabled(Severity::Warning), c.warning);
    EXPECT_EQ(log_enabled(Severity::Info), c.info);
    EXPECT_EQ(log_enabled(Severity::Debug), c.debug);
    log_message(Severity::Err, "e");
    log_message(Severity::Warning, "w");
    log_message(Severity::Info, "i");
    log_message(Severity::Debug, "d");
    const std::size_t expected = c.err + c.warning + c.info + c.debug;
    EXPECT_EQ(capture.take_lines().size(), expected) << "level " << int{c.level};
  }
}

TEST(Logger, ControlBytesBecomeUnderscoresAndHighBytesPass) {
  LogCapture capture;
  log_message(Severity::Info, std::string_view("a\nb\tc\x7f"
                                               "d\x80\xff\0e",
                                               11));
  const auto texts = capture.take_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "a_b_c_d\x80\xff_e");
}

TEST(Logger, LongMessagesAreCutAt1024BytesIncludingTheHeader) {
  const std::string message(2000, 'x');
  {
    LogCapture capture;
    log_message(Severity::Info, message);
    const auto lines = capture.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 1024u);
  }
  const std::string header = "<22>keldmoor[" + pid_text() + "]: ";
  const std::string out = capture_stderr([&] { log_message(Severity::Info, message); });
  EXPECT_EQ(out.size(), 1024 - std::string("<22>").size() + 1);
  EXPECT_EQ(out.substr(0, header.size() - 4), header.substr(4));
  EXPECT_EQ(out.back(), '\n');
}

TEST(Logger, StandardErrorFormDropsThePriority) {
  logger() = Logger{};
  const std::string before =
      capture_stderr([] { log_message(Severity::Warning, "config: something"); });
  EXPECT_EQ(before, "keldmoor[" + pid_text() + "]: config: something\n");
  logger().set_ident("tessvane");
  const std::string after = capture_stderr([] { log_message(Severity::Err, "x"); });
  EXPECT_EQ(after, "tessvane[" + pid_text() + "]: x\n");
  logger() = Logger{};
}

// Held lines leave at the flush, in order and byte for byte as they would
// have left one by one; more than the held number sends the earlier ones.
TEST(Logger, HeldLinesLeaveTogetherUnchangedAndInOrder) {
  LogCapture capture;
  std::vector<std::string> sent_alone;
  const auto texts = [](std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back("line " + std::to_string(i) + (i % 2 == 0 ? "\tcontrol" : std::string(2000, 'x')));
    }
    return out;
  };
  for (const std::string& text : texts(3)) log_message(Severity::Info, text);
  sent_alone = capture.take_lines();
  ASSERT_EQ(sent_alone.size(), 3u);

  hold_log_lines();
  for (const std::string& text : texts(3)) log_message(Severity::Info, text);
  log_message(Severity::Debug, "");
  EXPECT_TRUE(capture.take_lines().empty()) << "nothing leaves before the flush";
  flush_log_lines();
  std::vector<std::string> held = capture.take_lines();
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(held.begin(), held.begin() + 3), sent_alone);

  hold_log_lines();
  for (const std::string& text : texts(kHeldLogLines + 1)) log_message(Severity::Info, text);
  // (Fewer than the 10 datagrams a Linux receiver queues by default.)
  EXPECT_EQ(capture.take_lines().size(), kHeldLogLines) << "a full hold is sent at once";
  flush_log_lines();
  EXPECT_EQ(capture.take_lines().size(), 1u);
  log_message(Severity::Info, "after");
  EXPECT_EQ(capture.take_lines().size(), 1u) << "after the flush lines leave at once again";

  // Closing the connection sends what is held.
  hold_log_lines();
  log_message(Severity::Info, "last");
  close_log_connection();
  EXPECT_EQ(capture.take_texts(), std::vector<std::string>{"last"});
}

TEST(Logger, SyslogWithoutListenerLosesLinesQuietly) {
  logger() = Logger{};
  logger().to_syslog = true;
  log_testing::set_syslog_path("/nonexistent/tessvane-log");
  open_log_connection();
  const std::string out = capture_stderr([] { log_message(Severity::Err, "lost"); });
  EXPECT_EQ(out, "");  // never falls back to standard error
  close_log_connection();
  log_testing::set_syslog_path("");
  logger() = Logger{};
}

// Logs numbered lines until the receiver's queue is full and one stays in
// the backlog; returns its text, or a note when the queue never filled.
std::string fill_the_receiver() {
  for (int i = 0; i < 100000; ++i) {
    const std::string text = "fill " + std::to_string(i);
    log_message(Severity::Info, text);
    if (log_backlog_size() != 0) return text;
  }
  return "the queue never filled";
}

// Reads what arrives while the backlog leaves, a queue-full at a time; with
// loss_line_due, also as if the time of a rate-limited loss line had come.
std::vector<std::string> drain_backlog(LogCapture& capture, bool loss_line_due) {
  std::vector<std::string> texts;
  for (int round = 0; round < 100000 &&
                      (loss_line_due ? log_backlog_due_ms().has_value() : log_backlog_size() != 0);
       ++round) {
    for (std::string& text : capture.take_texts()) texts.push_back(std::move(text));
    // As if the retry time had come, every round.
    send_log_backlog(log_backlog_due_ms().value_or(0));
  }
  for (std::string& text : capture.take_texts()) texts.push_back(std::move(text));
  return texts;
}

// A receiver whose queue is full refuses lines without losing them: they
// wait in the backlog, in order, newer lines join behind them, and they all
// leave once the receiver reads again.
TEST(Logger, LinesAFullReceiverRefusesWaitAndLeaveInOrder) {
  LogCapture capture;
  const std::string refused = fill_the_receiver();
  ASSERT_EQ(log_backlog_size(), 1u) << refused;
  log_message(Severity::Info, "a");
  log_message(Severity::Info, "b");
  EXPECT_EQ(log_backlog_size(), 3u) << "newer lines queue behind the refused one";
  std::vector<std::string> texts = capture.take_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.back(), refused);
  ASSERT_TRUE(log_backlog_due_ms().has_value());
  send_log_backlog(*log_backlog_due_ms() - 1);
  EXPECT_EQ(log_backlog_size(), 3u) << "no try before the retry time";
  send_log_backlog(*log_backlog_due_ms());
  EXPECT_EQ(log_backlog_size(), 0u);
  EXPECT_EQ(capture.take_texts(), (std::vector<std::string>{refused, "a", "b"}));
  EXPECT_EQ(log_lines_lost().load(), 0u);
  EXPECT_FALSE(log_backlog_due_ms().has_value());
}

// Every line the receiver took is counted sent, once, also one that waited
// in the backlog; lines still waiting are not.
TEST(Logger, LinesSentAreCountedWhenTheReceiverTakesThem) {
  LogCapture capture;
  const std::uint64_t before = log_lines_sent().load();
  const std::string refused = fill_the_receiver();
  ASSERT_EQ(log_backlog_size(), 1u) << refused;
  log_message(Severity::Info, "a");
  std::size_t received = capture.take_texts().size();
  EXPECT_EQ(log_lines_sent().load() - before, received) << "the waiting lines are not sent yet";
  received += drain_backlog(capture, false).size();
  EXPECT_EQ(log_backlog_size(), 0u);
  EXPECT_EQ(log_lines_sent().load() - before, received);
}

// Only a full backlog loses lines, the newest, each counted; once the
// receiver takes lines again one loss line follows the kept ones, and the
// next one no sooner than kLogLossReportMs later.
TEST(Logger, AFullBacklogLosesTheNewestLinesAndSaysHowMany) {
  struct Case {
    const char* name;
    std::size_t text_bytes;
  };
  const Case cases[] = {{"short lines fill the line bound", 8},
                        {"long lines fill the byte bound", 900}};
  for (const Case& c : cases) {
    LogCapture capture;
    const std::uint64_t lost_before = log_lines_lost().load();
    const auto text_of = [&](std::size_t i) {
      std::string text = std::to_string(i);
      return text + std::string(c.text_bytes - std::min(c.text_bytes, text.size()), '.');
    };
    const std::string refused = fill_the_receiver();
    ASSERT_EQ(log_backlog_size(), 1u) << c.name << ": " << refused;
    // Each line takes its bytes and a 2-byte length.
    std::array<char, kLogLineMax> probe;
    const std::size_t line_bytes = 2 + format_log_line(Severity::Info, text_of(0), probe);
    const std::size_t refused_bytes = 2 + format_log_line(Severity::Info, refused, probe);
    const std::size_t room =
        1 + std::min(kLogBacklogLines - 1, (kLogBacklogBytes - refused_bytes) / line_bytes);
    const std::size_t extra = 5;
    for (std::size_t i = 0; i < room - 1 + extra; ++i) log_message(Severity::Info, text_of(i));
    EXPECT_EQ(log_backlog_size(), room) << c.name;
    EXPECT_EQ(log_lines_lost().load() - lost_before, extra) << c.name;
    (void)capture.take_texts();
    std::vector<std::string> texts = drain_backlog(capture, true);
    ASSERT_EQ(texts.size(), room + 1) << c.name;
    EXPECT_EQ(texts.front(), refused) << c.name;
    for (std::size_t i = 0; i + 1 < room; ++i) {
      ASSERT_EQ(texts[1 + i], text_of(i)) << c.name << ": kept lines in order, no gap";
    }
    EXPECT_EQ(texts.back(), "syslog: " + std::to_string(extra) + " lines lost, queue full")
        << c.name;

    // A second loss soon after waits for the rate limit.
    (void)fill_the_receiver();
    for (std::size_t i = 0; i < room + 2; ++i) log_message(Severity::Info, text_of(i));
    texts = drain_backlog(capture, false);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("lines lost") != t.npos; }),
              0)
        << c.name;
    ASSERT_TRUE(log_backlog_due_ms().has_value()) << c.name;
    send_log_backlog(*log_backlog_due_ms());
    EXPECT_EQ(capture.take_texts(), std::vector<std::string>{"syslog: 3 lines lost, queue full"})
        << c.name;
  }
}

// A syslog daemon that restarts: while no socket is bound the lines wait in
// the backlog, none is lost and none counted lost; once a new socket is
// bound at the path, a new connection carries them there, in order, and the
// lines after them go straight on.
TEST(Logger, LinesWaitWhileTheSyslogDaemonRestarts) {
  LogCapture capture;
  const std::uint64_t lost_before = log_lines_lost().load();
  log_message(Severity::Info, "before");
  EXPECT_EQ(capture.take_texts(), std::vector<std::string>{"before"});

  capture.close_receiver();
  for (int i = 0; i < 5; ++i) log_message(Severity::Info, "while away " + std::to_string(i));
  EXPECT_EQ(log_backlog_size(), 5u);
  ASSERT_TRUE(log_backlog_due_ms().has_value());
  send_log_backlog(*log_backlog_due_ms() + kLogRetryMs);
  EXPECT_EQ(log_backlog_size(), 5u) << "nothing is bound at the path yet";

  capture.rebind_receiver();
  ASSERT_TRUE(log_backlog_due_ms().has_value());
  send_log_backlog(*log_backlog_due_ms() + 2 * kLogRetryMs);
  EXPECT_EQ(log_backlog_size(), 0u);
  log_message(Severity::Info, "after");
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back("while away " + std::to_string(i));
  expected.push_back("after");
  EXPECT_EQ(capture.take_texts(), expected);
  EXPECT_EQ(log_lines_lost().load(), lost_before);
}

// A receiver that never reads again: closing tries for a bounded time, then
// counts what is left as lost in a last line on standard error.
TEST(Logger, ClosingCountsTheLinesThatCouldNotLeave) {
  LogCapture capture;
  (void)fill_the_receiver();
  for (int i = 0; i < 20; ++i) log_message(Severity::Info, "late " + std::to_string(i));
  const std::size_t waiting = log_backlog_size();
  ASSERT_EQ(waiting, 21u);
  const std::uint64_t lost_before = log_lines_lost().load();
  const std::string out = capture_stderr([] { close_log_connection(); });
  EXPECT_EQ(out, "syslog: 21 lines lost, queue full\n");
  EXPECT_EQ(log_lines_lost().load() - lost_before, waiting);
  EXPECT_EQ(log_backlog_size(), 0u);
}

// Standard error in a pipe: each thread writes through a descriptor of its
// own that never waits, each line in one write, so lines of concurrent
// threads never run together, and a reader that falls behind loses nothing
// the backlog can hold.
TEST(Logger, StandardErrorLinesOfThreadsNeverRunTogether) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  logger() = Logger{};
  constexpr int kThreads = 3;
  constexpr int kLines = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      open_log_connection();
      hold_log_lines();
      for (int i = 0; i < kLines; ++i) {
        log_message(Severity::Info, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                        " " + std::string(50 + i % 100, 'x'));
        send_log_backlog(monotonic_ms());
      }
      close_log_connection();
    });
  }
  // Late reading fills the pipe first, so the backlog is used.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string out;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  });
  for (std::thread& writer : writers) writer.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);
  std::array<int, kThreads> next{};
  std::size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "keldmoor[%*d]: thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[t]++) << line;
    ASSERT_EQ(line.size(), line.find(" line ") + 6 + std::to_string(i).size() + 1 + 50 + i % 100)
        << line;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// A fatal report sends what the thread holds before it: the process ends
// right after, and held lines would die with it.
TEST(Logger, FatalReportSendsTheHeldLinesFirst) {
  LogCapture capture;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    hold_log_lines();
    log_message(Severity::Info, "held");
    exit_with_fatal_report(ErrorCode::InvalidArgument);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(capture.take_texts(),
            (std::vector<std::string>{"held", "fatal: exiting on InvalidArgument"}));
}

TEST(LoggerDeathTest, FatalReportLogsThenNamesTheErrorOnStandardError) {
  logger() = Logger{};
  EXPECT_EXIT(exit_with_fatal_report(ErrorCode::InvalidArgument), ::testing::ExitedWithCode(1),
              "keldmoor\\[[0-9]+\\]: fatal: exiting on InvalidArgument\nerror: InvalidArgument\n");
}

}  // namespace
}  // namespace tessvane
