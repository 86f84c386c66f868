#pragma once
// The TCP exchange the resolver runs with one nameserver for a truncated
// answer, as a coroutine on the loop the resolver was given (the UDP attempts
// are udp_attempts.h). Sockets are non-blocking; every wait goes
// through the loop, and every socket is closed when the exchange ends or its
// task is destroyed (then a late answer finds no socket and is dropped).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_code.h"
#include "base/task.h"
#include "net/address.h"
#include "sys/io_loop.h"

namespace tessvane {

inline constexpr std::size_t kUdpReceiveBuffer = 4096;  // longer datagrams are cut

// One TCP attempt: non-blocking connect, the length-prefixed query sent, the
// length-prefixed reply read, all within one deadline of timeout_ms. The
// reply (12 bytes or more, without its prefix) or the error that stopped it
// (DnsTimeout when the deadline passed).
Task<Result<std::string>> tcp_exchange(sys::IoLoop& loop, const SocketAddress& server,
                                       std::string_view query, std::uint32_t timeout_ms);

}  // namespace tessvane
