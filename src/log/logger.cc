#include "log/logger.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "base/number.h"
#include "base/timer_queue.h"
#include "base/unique_fd.h"
#include "log/fixed_line.h"
#include "log/line_backlog.h"
#include "sys/datagrams.h"
#include "sys/platform.h"
#include "sys/stream_lines.h"

namespace tessvane {
namespace {

Logger g_logger;

// Per-thread state: each thread owns its syslog socket, its standard-error
// descriptor and its backlog, so no lock is shared on the logging path.
struct ThreadLog {
  UniqueFd syslog_fd;
  sys::NonBlockingStream stream;
  pid_t pid = 0;
  LineBacklog backlog{kLogBacklogBytes, kLogBacklogLines};
  // Bytes of the backlog's first line a stream socket has already taken.
  std::size_t front_written = 0;
  bool holding = false;
  // The last send left lines behind; the next try waits until next_try_ms.
  bool refused = false;
  std::int64_t next_try_ms = 0;
  std::uint64_t unreported_losses = 0;
  // The syslog daemon went away: no new connection before this time.
  std::int64_t next_reconnect_ms = 0;
  std::int64_t last_loss_report_ms = std::numeric_limits<std::int64_t>::min() / 2;
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> sent{0};
};
thread_local ThreadLog t_log;
// A hint, set whenever a line starts to wait or a loss goes unreported, and
// cleared once neither is found. Constant-initialised, unlike t_log, so the
// check a worker's loop makes on every pass costs no initialisation guard.
thread_local bool t_log_waiting = false;

// Test-only redirection of the syslog path; empty means the platform's.
std::array<char, sizeof(sockaddr_un::sun_path)> g_test_syslog_path{};

std::string_view syslog_path() noexcept {
  if (g_test_syslog_path[0] != '\0') return g_test_syslog_path.data();
  return sys::syslog_socket_path();
}

// Appends to a fixed buffer, dropping what does not fit.
class LineBuilder {
 public:
  explicit LineBuilder(std::span<char, kLogLineMax> out) noexcept : out_(out) {}
  void append(std::string_view piece) noexcept {
    const std::size_t n = std::min(piece.size(), out_.size() - length_);
    std::memcpy(out_.data() + length_, piece.data(), n);
    length_ += n;
  }
  void append_number(std::uint64_t value) noexcept {
    char digits[20];
    append({digits, format_decimal(value, digits)});
  }
  std::size_t length() const noexcept { return length_; }

 private:
  std::span<char, kLogLineMax> out_;
  std::size_t length_ = 0;
};

void write_all_ignoring_errors(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t format_line(Severity severity, std::string_view text,
                        std::span<char, kLogLineMax> out) noexcept {
  const pid_t pid = t_log.pid != 0 ? t_log.pid : getpid();
  LineBuilder line(out);
  line.append("<");
  line.append_number(static_cast<std::uint64_t>(g_logger.facility) * 8 +
                     static_cast<std::uint8_t>(severity));
  line.append(">");
  line.append(g_logger.ident_text());
  line.append("[");
  line.append_number(static_cast<std::uint64_t>(pid));
  line.append("]: ");
  line.append(text);
  for (std::size_t i = 0; i < line.length(); ++i) {
    const auto byte = static_cast<unsigned char>(out[i]);
    if (byte < 0x20 || byte == 0x7F) out[i] = '_';
  }
  return line.length();
}

enum class Sink : std::uint8_t { None, Syslog, Stream, StandardError };

Sink current_sink() noexcept {
  if (g_logger.to_syslog) return t_log.syslog_fd ? Sink::Syslog : Sink::None;
  return t_log.stream.fd ? Sink::Stream : Sink::StandardError;
}

// A line as its sink takes it: the datagram, or for standard error the line
// without its "<{pri}>" part and with a line feed.
class Record {
 public:
  Record(Sink sink, Severity severity, std::string_view text) noexcept {
    std::size_t length =
        format_line(severity, text, std::span<char, kLogLineMax>(line_.data(), kLogLineMax));
    std::size_t start = 0;
    if (sink != Sink::Syslog) {
      const std::string_view line(line_.data(), length);
      if (!line.empty() && line.front() == '<') {
        const auto close = line.find('>');
        if (close != std::string_view::npos) start = close + 1;
      }
      line_[length++] = '\n';
    }
    text_ = std::string_view(line_.data() + start, length - start);
  }
  std::string_view bytes() const noexcept { return text_; }

 private:
  std::array<char, kLogLineMax + 1> line_;  // room for the line feed
  std::string_view text_;
};

void count_lost(std::uint64_t lines) noexcept {
  t_log_waiting = true;
  t_log.unreported_losses += lines;
  t_log.lost.store(t_log.lost.load(std::memory_order_relaxed) + lines, std::memory_order_relaxed);
}

std::string_view sink_name() noexcept {
  return g_logger.to_syslog ? "syslog" : "stderr";
}

std::string_view loss_text(std::uint64_t lines, FixedLine& buffer) noexcept {
  return (buffer << sink_name() << ": " << lines << " lines lost, queue full").text();
}

// A syslog daemon that restarts leaves the old connection refusing every
// line: a new one to its socket, tried at most once per kLogRetryMs. Until it
// succeeds the old descriptor stays, so that the lines wait in the backlog
// (and are counted when it is full) rather than being dropped unseen.
bool reconnect_syslog(std::int64_t now_ms) noexcept {
  if (now_ms < t_log.next_reconnect_ms) return false;
  t_log.next_reconnect_ms = now_ms + kLogRetryMs;
  UniqueFd fd = sys::connect_datagram_socket(syslog_path());
  if (!fd) return false;
  t_log.syslog_fd = std::move(fd);
  return true;
}

// Sends the lines to the sink; how many from the front are done with, and
// whether the syslog receiver has gone away.
sys::DatagramsSent send_lines(Sink sink, std::span<const std::string_view> lines) noexcept {
  if (sink == Sink::Syslog) return sys::send_datagrams(t_log.syslog_fd.get(), lines);
  return {sys::write_lines(t_log.stream, lines, t_log.front_written), false};
}

// Lines the syslog socket or stream took, for the metrics.
void count_sent(std::uint64_t lines) noexcept {
  t_log.sent.store(t_log.sent.load(std::memory_order_relaxed) + lines, std::memory_order_relaxed);
}

// Sends the backlog from its front; true when it is empty afterwards.
bool send_backlog(std::int64_t now_ms) noexcept {
  std::array<std::string_view, sys::kMaxDatagramsPerCall> lines;
  const Sink sink = current_sink();
  while (!t_log.backlog.empty()) {
    if (sink == Sink::None || sink == Sink::StandardError) {
      // The connection is gone: nothing could take these lines any more.
      count_lost(t_log.backlog.size());
      t_log.backlog.clear();
      t_log.front_written = 0;
      return true;
    }
    const std::size_t n = t_log.backlog.front(lines);
    const sys::DatagramsSent sent =
        send_lines(sink, std::span<const std::string_view>(lines).first(n));
    t_log.backlog.pop(sent.done);
    count_sent(sent.done);
    if (sent.done < n && !(sent.receiver_gone && reconnect_syslog(now_ms))) return false;
  }
  return true;
}

void push_line(std::string_view bytes, std::int64_t now_ms) noexcept {
  t_log_waiting = true;
  if (t_log.backlog.empty()) t_log.next_try_ms = now_ms + (t_log.holding ? kLogHoldMs : 0);
  if (!t_log.backlog.push(bytes)) count_lost(1);
}

// Sends the backlog, then the loss line when one is due and the receiver
// took everything before it.
void try_send(std::int64_t now_ms, bool report_now = false) noexcept {
  bool empty = send_backlog(now_ms);
  if (empty && t_log.unreported_losses != 0 &&
      (report_now || now_ms - t_log.last_loss_report_ms >= kLogLossReportMs)) {
    FixedLine text;
    const Record record(current_sink(), Severity::Err,
                        loss_text(std::exchange(t_log.unreported_losses, 0), text));
    t_log.last_loss_report_ms = now_ms;
    push_line(record.bytes(), now_ms);
    empty = send_backlog(now_ms);
  }
  t_log.refused = !empty;
  if (!empty) t_log.next_try_ms = now_ms + kLogRetryMs;
}

// One line straight to its sink; a full receiver leaves it in the backlog.
void send_now(Sink sink, std::string_view bytes) noexcept {
  const std::array<std::string_view, 1> one{bytes};
  sys::DatagramsSent sent = send_lines(sink, one);
  const std::int64_t now = sent.done == 1 ? 0 : monotonic_ms();
  if (sent.receiver_gone && reconnect_syslog(now)) sent = send_lines(sink, one);
  if (sent.done == 1) {
    count_sent(1);
    return;
  }
  push_line(bytes, now);
  t_log.refused = true;
  t_log.next_try_ms = now + kLogRetryMs;
}

// Tries for up to bound_ms, then counts what is left as lost and writes the
// count to standard error, as the last word of a thread that goes away.
void finish_backlog(std::int64_t bound_ms) noexcept {
  t_log.holding = false;
  const std::int64_t deadline = monotonic_ms() + bound_ms;
  for (;;) {
    const std::int64_t now = monotonic_ms();
    try_send(now, true);
    if (!t_log.refused || now >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLogRetryMs));
  }
  if (t_log.backlog.empty() && t_log.unreported_losses == 0) return;
  count_lost(t_log.backlog.size());
  t_log.backlog.clear();
  t_log.front_written = 0;
  t_log.refused = false;
  FixedLine text;
  const std::string_view report = loss_text(std::exchange(t_log.unreported_losses, 0), text);
  if (current_sink() != Sink::Stream) {
    write_stderr_locked(report);
    return;
  }
  // Standard error is the full pipe itself: one try that cannot wait.
  const Record record(Sink::Stream, Severity::Err, report);
  std::size_t unused = 0;
  (void)sys::write_lines(t_log.stream, std::array<std::string_view, 1>{record.bytes()}, unused);
}

}  // namespace

void Logger::set_ident(std::string_view name) noexcept {
  ident_len = static_cast<std::uint8_t>(std::min(name.size(), ident.size()));
  std::memcpy(ident.data(), name.data(), ident_len);
}

Logger& logger() noexcept {
  return g_logger;
}

bool log_enabled(Severity severity) noexcept {
  return static_cast<std::uint8_t>(severity) <= g_logger.level;
}

std::size_t format_log_line(Severity severity, std::string_view text,
                            std::array<char, kLogLineMax>& out) noexcept {
  return format_line(severity, text, out);
}

void log_message(Severity severity, std::string_view text) noexcept {
  if (!log_enabled(severity)) return;
  const Sink sink = current_sink();
  if (sink == Sink::None) return;
  const Record record(sink, severity, text);
  if (sink == Sink::StandardError) {
    write_all_ignoring_errors(STDERR_FILENO, record.bytes());
    return;
  }
  if (t_log.backlog.empty() && !t_log.holding) {
    send_now(sink, record.bytes());
    return;
  }
  // Older lines leave first.
  const std::int64_t now = monotonic_ms();
  push_line(record.bytes(), now);
  if (t_log.refused ? now >= t_log.next_try_ms
                    : !t_log.holding || t_log.backlog.size() >= kHeldLogLines) {
    try_send(now);
  }
}

void open_log_connection() noexcept {
  // What waits goes on the connection it was written for, as far as it can.
  if (!t_log.backlog.empty()) try_send(monotonic_ms());
  t_log.pid = getpid();
  t_log.syslog_fd.reset();
  t_log.stream = {};
  if (!g_logger.to_syslog) {
    if (t_log.holding) t_log.stream = sys::open_nonblocking_stream(STDERR_FILENO);
    return;
  }
  t_log.syslog_fd = sys::connect_datagram_socket(syslog_path());
}

void close_log_connection() noexcept {
  finish_backlog(kLogFlushAtExitMs);
  t_log.syslog_fd.reset();
  t_log.stream = {};
}

// Only a thread that holds its lines (a worker, whose loop sends the
// backlog) writes standard error without waiting: for the others a full
// pipe is worth the wait, since nothing would send what they left behind.
void hold_log_lines() noexcept {
  t_log.holding = true;
  if (!g_logger.to_syslog && !t_log.stream.fd) {
    t_log.stream = sys::open_nonblocking_stream(STDERR_FILENO);
  }
}

void flush_log_lines() noexcept {
  t_log.holding = false;
  if (!t_log.backlog.empty()) try_send(monotonic_ms());
}

std::optional<std::int64_t> log_backlog_due_ms() noexcept {
  if (!t_log_waiting) return std::nullopt;
  if (!t_log.backlog.empty()) return t_log.next_try_ms;
  if (t_log.unreported_losses != 0) return t_log.last_loss_report_ms + kLogLossReportMs;
  t_log_waiting = false;
  return std::nullopt;
}

void send_log_backlog(std::int64_t now_ms) noexcept {
  if (!t_log_waiting) return;
  if (t_log.backlog.empty() && t_log.unreported_losses == 0) {
    t_log_waiting = false;
    return;
  }
  const std::optional<std::int64_t> due = log_backlog_due_ms();
  if (due && now_ms >= *due) try_send(now_ms);
}

std::size_t log_backlog_size() noexcept {
  return t_log.backlog.size();
}

const std::atomic<std::uint64_t>& log_lines_sent() noexcept {
  return t_log.sent;
}

const std::atomic<std::uint64_t>& log_lines_lost() noexcept {
  return t_log.lost;
}

void write_stderr_locked(std::string_view text) noexcept {
  std::array<char, kLogLineMax + 1> line;
  flockfile(stderr);
  if (text.size() < line.size()) {
    std::memcpy(line.data(), text.data(), text.size());
    line[text.size()] = '\n';
    write_all_ignoring_errors(STDERR_FILENO, std::string_view(line.data(), text.size() + 1));
  } else {
    write_all_ignoring_errors(STDERR_FILENO, text);
    write_all_ignoring_errors(STDERR_FILENO, "\n");
  }
  funlockfile(stderr);
}

void exit_with_fatal_report(ErrorCode error) noexcept {
  std::array<char, 256> text{};
  constexpr std::string_view prefix = "fatal: exiting on ";
  const std::string_view name = error_name(error);
  std::string_view message = "fatal: exiting on an error whose name did not fit";
  if (prefix.size() + name.size() <= text.size()) {
    std::memcpy(text.data(), prefix.data(), prefix.size());
    std::memcpy(text.data() + prefix.size(), name.data(), name.size());
    message = std::string_view(text.data(), prefix.size() + name.size());
  }
  log_message(Severity::Err, message);
  // The process ends right after: what waits in the backlog would die with it.
  finish_backlog(kLogFlushAtExitMs);
  std::array<char, 256> line{};
  constexpr std::string_view error_prefix = "error: ";
  const std::size_t n = std::min(name.size(), line.size() - error_prefix.size());
  std::memcpy(line.data(), error_prefix.data(), error_prefix.size());
  std::memcpy(line.data() + error_prefix.size(), name.data(), n);
  write_stderr_locked(std::string_view(line.data(), error_prefix.size() + n));
  std::fflush(stdout);
  std::_Exit(1);
}

namespace log_testing {
void set_syslog_path(std::string_view path) noexcept {
  g_test_syslog_path.fill('\0');
  const std::size_t n = std::min(path.size(), g_test_syslog_path.size() - 1);
  std::memcpy(g_test_syslog_path.data(), path.data(), n);
}
}  // namespace log_testing

}  // namespace tessvane
