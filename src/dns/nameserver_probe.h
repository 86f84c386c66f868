#pragma once
// The trivial question the health monitor and `tessvane -t` ask a
// nameserver: ID 1, RD, the root, type NS, class IN, no OPT record (17
// bytes). Any datagram of 12 bytes or more from the server counts as an
// answer; of its content only the RA bit is read, to tell a recursive
// resolver from a server that answers only for its own zones.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/address.h"

namespace tessvane {

inline constexpr std::size_t kProbeSize = 17;
inline constexpr std::size_t kProbeReceiveBuffer = 512;
inline constexpr std::size_t kProbeMinimumReply = 12;

struct ProbeReply {
  bool recursion_available = false;  // RA in the reply's flags
};

// Sends the probe on a socket connected to server (so only its datagrams
// count) and waits up to timeout_ms (0 is taken as 1) for the reply. None
// when the socket cannot be made, the send fails, nothing of 12 bytes or more
// arrives in time, or the port is closed.
std::optional<ProbeReply> probe_nameserver(const SocketAddress& server,
                                           std::uint32_t timeout_ms) noexcept;

}  // namespace tessvane
