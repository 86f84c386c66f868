#pragma once
// Why start-up stopped: the error and what failed (the file, the listener and
// its address, the user), so that the administrator who started the daemon
// reads both on the terminal, also when the daemon had already detached and
// whatever Syslog says.

#include <expected>
#include <string>

#include "base/error_code.h"
#include "base/unique_fd.h"

namespace tessvane {

struct StartupFailure {
  ErrorCode error = ErrorCode::Unexpected;
  std::string what;  // for example "binding [listener:mta] inet:8890@127.0.0.1"
};

using StartupStatus = std::expected<void, StartupFailure>;

inline std::unexpected<StartupFailure> stop_on(ErrorCode error, std::string what) {
  return std::unexpected(StartupFailure{error, std::move(what)});
}

// "fatal: exiting on {Name}: {what}" (without ": {what}" when what is empty).
std::string fatal_line(const StartupFailure& failure);

// The report of a failed start: the fatal line and "error: {Name}". The fatal
// line is logged at err. When the daemon has detached (readiness is the
// readiness pipe's write end) both lines go back through the pipe, for the
// waiting command to print on its standard error; otherwise they are written
// to standard error here (the fatal line only when the log did not already
// put it there). Then the process exits with status 1.
[[noreturn]] void exit_after_startup_failure(const StartupFailure& failure,
                                             UniqueFd readiness) noexcept;

}  // namespace tessvane
