/*
 * Builds and delivers the report of a failed start. fatal_line names the error and, when given,
 * what failed; exit_after_startup_failure logs that line at err, closes the log connection, then
 * sends it and "error: {Name}" either through the readiness pipe or to standard error, and ends
 * the process with status 1 through std::_Exit, so no destructors or atexit handlers run.
 */
#include "daemon/startup_failure.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/text.h"
#include "log/logger.h"

namespace tessvane {

std::string fatal_line(const StartupFailure& failure) {
  std::string line = cat("fatal: exiting on ", error_name(failure.error));
  if (!failure.what.empty()) line += cat(": ", failure.what);
  return line;
}

void exit_after_startup_failure(const StartupFailure& failure, UniqueFd readiness) noexcept {
  const std::string_view name = error_name(failure.error);
  std::string line;
  std::string error_line;
  std::string report;
  // The three strings are built under one try so that a bad_alloc leaves report empty; the else
  // branch then writes the literal fallbacks to standard error instead.
  try {
    line = fatal_line(failure);
    error_line = cat("error: ", name);
    report = cat(line, "\n", error_line, "\n");
  } catch (const std::bad_alloc&) {
    // Out of memory: the terminal hears only that the start failed.
    line.clear();
    // line may already hold the fatal line when a later cat threw, so it is cleared too and the
    // literal "fatal: exiting" is logged instead.
    error_line.clear();
  }
  const std::string_view logged = line.empty() ? std::string_view("fatal: exiting") : line;
  log_message(Severity::Err, logged);
  // The process ends right after: what waits in the backlog would die with it.
  close_log_connection();
  if (readiness && !report.empty()) {
    std::string_view rest = report;
    // Writes until the whole report is in the pipe: EINTR retries, while an error or a zero-byte
    // write gives up on the rest.
    while (!rest.empty()) {
      const ssize_t n = ::write(readiness.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } else {
    if (logger().to_syslog) write_stderr_locked(logged);
    write_stderr_locked(error_line.empty() ? std::string_view("error") : error_line);
  }
  readiness.reset();
  std::fflush(stdout);
  // std::_Exit skips stdio's flush at exit, which is why stdout is flushed by hand just above.
  std::_Exit(1);
}

}  // namespace tessvane
