#pragma once
// Whether libzmq accepts a ZmqEndpoint value, asked of libzmq itself: a
// throw-away context and PUB socket try the connect that every worker's
// publisher would make. Nothing is published (a collector may see the
// throw-away connection come and go); a tcp:// peer need not be up (libzmq
// connects in the background and resolves names then). Used by start-up,
// which stops on a refused endpoint instead of losing every event, and by
// tessvane -t.

#include <string_view>

#include "base/error_code.h"

namespace tessvane {

inline constexpr std::string_view kZmqEndpointForms =
    "expected tcp://host:port, ipc:///path or inproc://name";

// Errors: InvalidAddress (a form libzmq refuses: no transport, no port,
// a NUL byte, too long), AddressFamilyNotSupported (an unknown or unsupported
// transport), SystemResources (no context or socket could be made).
Status check_zmq_endpoint(std::string_view endpoint) noexcept;

}  // namespace tessvane
