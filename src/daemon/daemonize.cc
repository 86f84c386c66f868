#include "daemon/daemonize.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tessvane {
namespace {

constexpr int kExitReady = 0;
constexpr int kExitFailed = 1;

// fork fails for want of processes or memory; neither is the caller's fault.
ErrorCode fork_error(int err) noexcept {
  if (err == EAGAIN || err == ENOMEM) return ErrorCode::SystemResources;
  return ErrorCode::Unexpected;
}

Result<pid_t> fork_process() noexcept {
  // Buffered output left in stdio would otherwise be written once per process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(fork_error(errno));
  return pid;
}

// Puts /dev/null on descriptors 0, 1 and 2. They stay inheritable (dup2 clears
// close-on-exec), including the one open() itself landed on when a standard
// stream was closed before.
Status detach_standard_streams() noexcept {
  UniqueFd null_fd(::openat(AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!null_fd) return fail(error_from_errno(errno));
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (target == null_fd.get()) {
      if (::fcntl(target, F_SETFD, 0) != 0) return fail(error_from_errno(errno));
      continue;
    }
    while (::dup2(null_fd.get(), target) < 0) {
      if (errno != EINTR) return fail(error_from_errno(errno));
    }
  }
  if (null_fd.get() <= STDERR_FILENO) null_fd.release();
  return {};
}

// Milliseconds left until deadline_ms, never negative.
int remaining_ms(std::int64_t deadline_ms) noexcept {
  const std::int64_t left = deadline_ms - wall_clock_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable or the deadline passes; false on time-out or error.
bool wait_readable(int fd, std::int64_t deadline_ms) noexcept {
  pollfd entry{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, remaining_ms(deadline_ms));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

ssize_t read_some(int fd, char* buffer, std::size_t size) noexcept {
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The rest of a failure report, until end of file, the deadline or the bound.
void read_report(int fd, std::int64_t deadline_ms, std::string& report) {
  char buffer[512];
  while (report.size() < kFailureReportMax && wait_readable(fd, deadline_ms)) {
    const std::size_t room = std::min(sizeof buffer, kFailureReportMax - report.size());
    const ssize_t n = read_some(fd, buffer, room);
    if (n <= 0) return;
    report.append(buffer, static_cast<std::size_t>(n));
  }
}

// The starting command's last words when start-up failed.
void print_failure(std::string_view report) noexcept {
  constexpr std::string_view kNoReport =
      "tessvane: the daemon neither completed start-up nor said why (it ended, or the wait for "
      "it timed out); its log may say more\n";
  const std::string_view text = report.empty() ? kNoReport : report;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (text.back() != '\n') print_failure("\n");
}

}  // namespace

// poll() on the one descriptor rather than a kqueue: the wait is the same on
// every platform, and a single descriptor needs no event queue.
int wait_for_readiness(UniqueFd read_end, int timeout_ms, std::string* report) noexcept {
  const std::int64_t deadline_ms = wall_clock_ms() + timeout_ms;
  if (!read_end || !wait_readable(read_end.get(), deadline_ms)) return kExitFailed;
  char byte = 0;
  if (read_some(read_end.get(), &byte, 1) != 1) return kExitFailed;
  if (byte == kReadyByte) return kExitReady;
  if (report != nullptr) {
    try {
      report->push_back(byte);
      read_report(read_end.get(), deadline_ms, *report);
    } catch (const std::bad_alloc&) {
      // What was read so far is still worth printing.
    }
  }
  return kExitFailed;
}

Result<UniqueFd> daemonize() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(error_from_errno(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  auto first = fork_process();
  if (!first) return fail(first.error());
  if (*first > 0) {
    write_end.reset();
    std::string report;
    const int status = wait_for_readiness(std::move(read_end), kReadinessWaitMs, &report);
    if (status != kExitReady) print_failure(report);
    ::_exit(status);
  }

  read_end.reset();
  // A fresh child is never a process-group leader, so setsid cannot refuse;
  // should it, the daemon would keep the terminal, which is worth stopping for.
  if (::setsid() < 0) return fail(error_from_errno(errno));
  auto second = fork_process();
  if (!second) return fail(second.error());
  if (*second > 0) ::_exit(kExitReady);

  auto detached = detach_standard_streams();
  if (!detached) return fail(detached.error());
  return write_end;
}

void notify_ready(UniqueFd write_end) noexcept {
  if (!write_end) return;
  const char byte = kReadyByte;
  while (::write(write_end.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace tessvane
