/*
 * Sends one fixed probe datagram on a connected UDP socket with a receive time-out and reports
 * only the reply's RA bit; every failure along the way yields no reply.
 */
#include "dns/nameserver_probe.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace tessvane {
namespace {

// ID 1, RD, one question: the root, type NS, class IN; no OPT record.
constexpr std::array<std::byte, kProbeSize> kProbe{
    std::byte{0x00}, std::byte{0x01}, std::byte{0x01}, std::byte{0x00}, std::byte{0x00},
    std::byte{0x01}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00},
    std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x02},
    std::byte{0x00}, std::byte{0x01}};

// The flags word is header bytes 2 and 3, so RA (0x0080) is 0x80 in byte 3.
constexpr std::size_t kFlagsLowByte = 3;
constexpr std::byte kRecursionAvailable{0x80};

}  // namespace

std::optional<ProbeReply> probe_nameserver(const SocketAddress& server,
                                           std::uint32_t timeout_ms) noexcept {
  UniqueFd fd(::socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // A zero SO_RCVTIMEO would mean waiting forever.
  if (timeout_ms == 0) timeout_ms = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  // For example, 1500 ms gives 1 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000 * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  if (::connect(fd.get(), server.data(), server.length()) != 0) return std::nullopt;
  if (::send(fd.get(), kProbe.data(), kProbe.size(), 0) != static_cast<ssize_t>(kProbe.size())) {
    return std::nullopt;
  }
  std::array<std::byte, kProbeReceiveBuffer> buffer;
  ssize_t n;
  // Only EINTR is retried; a time-out or refused port makes recv return -1.
  do {
    n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  // The comparison is signed, so -1 fails here too.
  if (n < static_cast<ssize_t>(kProbeMinimumReply)) return std::nullopt;
  return ProbeReply{(buffer[kFlagsLowByte] & kRecursionAvailable) != std::byte{0}};
}

}  // namespace tessvane
