#pragma once
// The pid file: a text file holding the daemon's process id in decimal and
// one line feed, locked by the running daemon. Checked before daemonizing
// (refuse a second instance), written and locked once the daemon process
// exists, removed on every exit after that.

#include <string_view>

#include "base/error_code.h"
#include "base/unique_fd.h"

namespace tessvane {

// Paths of this many bytes or more are refused (NameTooLong).
inline constexpr std::size_t kPidFilePathMax = 1024;
// A pid file is read only this far: a decimal pid never needs more.
inline constexpr std::size_t kPidFileReadMax = 32;

// Succeeds unless a running daemon holds the file: its descriptor keeps an
// exclusive lock on it for the daemon's whole life (as FreeBSD's pidfile(3)),
// so a file left behind, whatever pid it names, does not stop a start. The
// file is opened read-only, non-blocking and never through a symbolic link;
// anything but a regular file there, or one that cannot be opened, succeeds
// (writing replaces it). A held file logs "pid file {path} is held by live
// process {pid}; refusing to start a second instance" at err, with the pid
// the holder wrote, and fails with AlreadyRunning.
Status check_pid_file(std::string_view path);

// Writes getpid() and a line feed into a new file (mode 0644 whatever the
// file-creation mask, close-on-exec) under a temporary name in the path's
// directory, locks it, then puts it at the path: an existing file there, or
// one a link there leads to, is never written or changed, only its lock is
// tested. Returns the descriptor that holds the lock: keep it open for as
// long as the daemon runs. The directory is opened with
// open_dir_no_redirect. Errors: AlreadyRunning when another daemon holds
// the file at the path (logged as check_pid_file does), NameTooLong for a
// path of kPidFilePathMax bytes or more, InvalidPath, FileNotFound for an
// empty path, IsDir for a path naming a directory, else the open, lock,
// write, link or rename error.
Result<UniqueFd> write_pid_file(std::string_view path);

// Deletes the entry (in its directory opened as above); every error is
// ignored (it may be gone already).
void remove_pid_file(std::string_view path) noexcept;

}  // namespace tessvane
