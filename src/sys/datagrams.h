#pragma once
// Sending several datagrams on a connected socket with as few system calls
// as the platform allows (sendmmsg on Linux and FreeBSD).

#include <cstddef>
#include <span>
#include <string_view>

#include "base/unique_fd.h"

namespace tessvane::sys {

struct DatagramsSent {
  // How many datagrams, from the front, are done with.
  std::size_t done = 0;
  // The first one not done was refused because no receiver is bound any
  // more (it went away, as a restarting syslog daemon does): a new
  // connection to the path may take it.
  bool receiver_gone = false;
};

// Sends the datagrams, in order, without blocking and without SIGPIPE. Done
// with are those sent and those refused by an error of their own (lost, as
// with one send per datagram, and the next is tried). It stops at the first
// one refused because the receiver's queue is full (EAGAIN, ENOBUFS) or the
// receiver is gone, so that the caller may keep it and the rest for a later
// try. At most kMaxDatagramsPerCall go per system call.
inline constexpr std::size_t kMaxDatagramsPerCall = 64;
DatagramsSent send_datagrams(int fd, std::span<const std::string_view> datagrams) noexcept;

// A non-blocking, close-on-exec datagram socket connected to the UNIX-domain
// socket at path; invalid when the path is too long or nothing is bound
// there.
UniqueFd connect_datagram_socket(std::string_view path) noexcept;

}  // namespace tessvane::sys
