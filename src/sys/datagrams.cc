#include "sys/datagrams.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tessvane::sys {

namespace {

bool receiver_gone(int error) noexcept {
  return error == ECONNREFUSED || error == ENOTCONN || error == ECONNRESET || error == EPIPE;
}

}  // namespace

DatagramsSent send_datagrams(int fd, std::span<const std::string_view> datagrams) noexcept {
  std::array<iovec, kMaxDatagramsPerCall> pieces{};
  std::array<mmsghdr, kMaxDatagramsPerCall> messages{};
  const std::size_t total = datagrams.size();
  while (!datagrams.empty()) {
    const std::size_t count = std::min(datagrams.size(), kMaxDatagramsPerCall);
    for (std::size_t i = 0; i < count; ++i) {
      // sendmmsg does not write through the base; the cast only fits iovec.
      pieces[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // int on Linux, ssize_t on FreeBSD.
    const auto sent =
        ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) break;
    if (sent < 0 && receiver_gone(errno)) return {total - datagrams.size(), true};
    // Any other refusal loses the first datagram not taken, as its own send
    // would have lost it; the call goes on with the next.
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 1;
    datagrams = datagrams.subspan(std::min(done, datagrams.size()));
  }
  return {total - datagrams.size(), false};
}

UniqueFd connect_datagram_socket(std::string_view path) noexcept {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return fd;
}

}  // namespace tessvane::sys
