#pragma once
// The daemon's spine: the command line, the fixed order of start-up steps,
// the main thread's signal loop (SIGHUP reloads the address lists, SIGTERM
// and SIGINT drain and stop) and the orderly shutdown.
//
// Main thread only. Everything start-up builds is released on every path:
// on a fatal error by the time run_daemon returns, after a signal by the
// shutdown sequence.

#include <string_view>

#include "base/unique_fd.h"
#include "daemon/startup_failure.h"

namespace tessvane {

// Start-up, the signal loop and shutdown for the configuration file at
// config_path. Success after an orderly shutdown; otherwise the first fatal
// error and what failed, with everything built so far released. readiness
// receives the readiness pipe's write end once the process has detached, and
// keeps it until the run ends, so that a failure can be reported through it.
StartupStatus run_daemon(std::string_view config_path, UniqueFd& readiness);

// The program entry for "-c <file>": installs the empty SIGPIPE handler, runs
// the daemon and returns 0, or reports the failure (startup_failure.h) and
// exits with status 1.
int daemon_main(std::string_view config_path);

}  // namespace tessvane
