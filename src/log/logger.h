#pragma once
// The one logger of both programs. A line is "<{pri}>{ident}[{pid}]: {text}",
// cut at 1024 bytes, with every byte below 0x20 and 0x7F replaced by '_'. It
// goes as one datagram to the local syslog socket (no libc syslog, one socket
// per thread, never blocking) or, without the "<{pri}>" part, to standard
// error followed by a line feed, in one write. A thread that holds its lines
// (hold_log_lines: a worker) writes standard error through a descriptor of
// its own that never blocks when standard error is a pipe or socket; other
// threads write it directly and may wait. Lines a full receiver
// refuses wait in a bounded backlog (below); other transport errors lose the
// line silently.
//
// The Logger record is written only during start-up, before any other thread
// exists, and read by every thread without locks afterwards.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error_code.h"

namespace tessvane {

enum class Severity : std::uint8_t { Err = 3, Warning = 4, Info = 6, Debug = 7 };

inline constexpr std::size_t kLogLineMax = 1024;
inline constexpr std::size_t kLogIdentMax = 64;

struct Logger {
  bool to_syslog = false;
  std::uint8_t facility = 2;  // mail
  std::uint8_t level = 6;     // info
  std::array<char, kLogIdentMax> ident{'k', 'e', 'l', 'd', 'm', 'o', 'o', 'r'};
  std::uint8_t ident_len = 8;

  // Longer idents are cut at 64 bytes.
  void set_ident(std::string_view name) noexcept;
  std::string_view ident_text() const noexcept { return {ident.data(), ident_len}; }
};

// The process-wide record.
Logger& logger() noexcept;

// Whether a message of this severity would be written; test it before
// building a message so that disabled messages cost nothing.
bool log_enabled(Severity severity) noexcept;

void log_message(Severity severity, std::string_view text) noexcept;

// Sets up the calling thread's syslog connection and process id (again after
// fork). Without to_syslog the thread has no socket.
void open_log_connection() noexcept;
// Sends the thread's backlog, trying for up to kLogFlushAtExitMs, then
// closes its connection. Lines still refused then are lost: their count
// (with the losses not yet reported) ends up in a last line "syslog: N
// lines lost, queue full" on standard error.
void close_log_connection() noexcept;

// Lines the receiver has no room for (a syslog daemon whose queue is full, or
// a full pipe on standard error for a thread that holds its lines) are kept in
// the thread's backlog, in order, and leave before any newer line as soon as
// the receiver takes lines again: a thread never waits for syslog. The backlog
// holds up to kLogBacklogBytes and kLogBacklogLines, about two seconds of a
// busy worker's verdict lines (150 to 250 bytes each); its memory is set aside
// at the first line held or refused, and only the part a stall fills is ever
// touched. Only a full backlog loses lines, the newest ones: the lines kept
// are the first of the stall, so the log runs without a gap up to the point
// where the loss line stands. Every lost line is counted (log_lines_lost);
// once the receiver takes lines again the thread logs, at err and at most once
// per kLogLossReportMs, "syslog: N lines lost, queue full" ("stderr: ..." on
// standard error).
inline constexpr std::size_t kLogBacklogBytes = 512 * 1024;
inline constexpr std::size_t kLogBacklogLines = 4096;
inline constexpr std::int64_t kLogLossReportMs = 10'000;
// A refused backlog is tried again this long after the refusal, not at
// every new line, which would only be refused again.
inline constexpr std::int64_t kLogRetryMs = 10;
// How long close_log_connection and the fatal report try to send a backlog.
inline constexpr std::int64_t kLogFlushAtExitMs = 1000;

// From hold_log_lines until flush_log_lines the calling thread's lines also
// wait in the backlog while the receiver would take them, and leave together
// with as few system calls as the platform allows once kHeldLogLines are
// waiting or the oldest has waited kLogHoldMs: a loop that logs a line per
// message saves a send, and a wake-up of the syslog daemon, for each.
inline constexpr std::size_t kHeldLogLines = 8;
inline constexpr std::int64_t kLogHoldMs = 10;
void hold_log_lines() noexcept;
// Sends the backlog now and stops holding; what the receiver still refuses
// stays in the backlog, ahead of the next line.
void flush_log_lines() noexcept;

// What an event loop calls for its thread's backlog, since nothing else
// would send it when no line follows: log_backlog_due_ms is the monotonic
// time (base/clock.h monotonic_ms) at which send_log_backlog has
// something to do (held lines due, a retry, a loss line to write), or none;
// send_log_backlog does what is due at now_ms and never waits.
std::optional<std::int64_t> log_backlog_due_ms() noexcept;
void send_log_backlog(std::int64_t now_ms) noexcept;
// Lines in the calling thread's backlog.
std::size_t log_backlog_size() noexcept;
// The calling thread's count of lost lines since it started: written only by
// that thread, readable from any other (a metrics scrape) without a lock for
// as long as the thread lives.
const std::atomic<std::uint64_t>& log_lines_lost() noexcept;
// The calling thread's count of lines its syslog socket (or stream) took,
// readable like log_lines_lost.
const std::atomic<std::uint64_t>& log_lines_sent() noexcept;

// Builds the line exactly as it is sent to syslog (header, text, cut,
// sanitized) into out; returns its length.
std::size_t format_log_line(Severity severity, std::string_view text,
                            std::array<char, kLogLineMax>& out) noexcept;

// Writes text and a line feed to standard error, in one write up to a log
// line's length, holding the process's standard-error lock, so that it is
// never interleaved with another such write.
void write_stderr_locked(std::string_view text) noexcept;

// The fatal exit report: logs "fatal: exiting on {name}" at err, sends the
// backlog as close_log_connection does, writes "error: {name}" to standard
// error under the lock, exits with status 1.
[[noreturn]] void exit_with_fatal_report(ErrorCode error) noexcept;

namespace log_testing {
// Points the syslog connection at another socket path (tests bind their own
// datagram socket). An empty path restores the platform's.
void set_syslog_path(std::string_view path) noexcept;
}  // namespace log_testing

}  // namespace tessvane
