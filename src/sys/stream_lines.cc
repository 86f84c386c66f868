/*
 * Gives log output a descriptor that never waits, and writes queued lines through it.
 * open_nonblocking_stream classifies the target with fstat. A socket is duplicated. A pipe or FIFO
 * is reopened by path and checked to be the same device and inode. write_lines then sends each
 * line in a single call, and keeps the offset of a partly written line in the caller's
 * front_written between calls.
 */
#include "sys/stream_lines.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/number.h"
#include "sys/platform.h"

namespace tessvane::sys {

NonBlockingStream open_nonblocking_stream(int fd) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return {};
  if (S_ISSOCK(status.st_mode)) {
    // The socket keeps its shared file description: send with MSG_DONTWAIT avoids waiting without
    // setting O_NONBLOCK on it.
    return {UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), true};
  }
  if (!S_ISFIFO(status.st_mode)) return {};
  const std::string_view dir = own_descriptor_dir();
  std::array<char, 64> path{};
  char digits[20];
  const std::size_t n = format_decimal(static_cast<std::uint64_t>(fd), digits);
  // There must be room for a terminating zero, which the value-initialized array supplies; for
  // example, "/proc/self/fd/" (14 bytes) plus "2" needs 16 of the 64.
  if (dir.size() + n >= path.size()) return {};
  std::memcpy(path.data(), dir.data(), dir.size());
  std::memcpy(path.data() + dir.size(), digits, n);
  UniqueFd reopened(::open(path.data(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // Make sure it is the same pipe, not a name some other object took.
  struct stat again {};
  if (!reopened || ::fstat(reopened.get(), &again) != 0 || again.st_dev != status.st_dev ||
      again.st_ino != status.st_ino) {
    return {};
  }
  return {std::move(reopened), false};
}

std::size_t write_lines(const NonBlockingStream& stream, std::span<const std::string_view> lines,
                        std::size_t& front_written) noexcept {
  std::size_t done = 0;
  while (done < lines.size()) {
    // min keeps substr in range; an empty line sends 0 bytes and is counted as done.
    std::string_view rest = lines[done].substr(std::min(front_written, lines[done].size()));
    const ssize_t n = stream.is_socket ? ::send(stream.fd.get(), rest.data(), rest.size(),
                                                MSG_DONTWAIT | MSG_NOSIGNAL)
                                       : ::write(stream.fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A short write advances the offset and retries the remainder of the same line at once.
    if (n > 0 && static_cast<std::size_t>(n) < rest.size()) {
      front_written += static_cast<std::size_t>(n);
      continue;
    }
    // Written whole, or lost to another error.
    front_written = 0;
    ++done;
  }
  return done;
}

}  // namespace tessvane::sys
