/*
 * Checks an endpoint string by letting libzmq itself connect a throw-away PUB socket in a
 * throw-away context. Both are released by unique_ptr deleters, and because the socket is declared
 * after the context it is closed first, before zmq_ctx_term, which waits for open sockets. Connect
 * failures map to AddressFamilyNotSupported for an unsupported transport and to InvalidAddress
 * otherwise.
 */
#include "daemon/zmq_endpoint.h"

#include <zmq.h>

#include <cerrno>
#include <memory>
#include <string>

#include "policy/publisher.h"

namespace tessvane {
namespace {

struct ContextCloser {
  void operator()(void* context) const noexcept { zmq_ctx_term(context); }
};
struct SocketCloser {
  void operator()(void* socket) const noexcept { zmq_close(socket); }
};

ErrorCode connect_error(int err) noexcept {
  if (err == EPROTONOSUPPORT || err == ENOCOMPATPROTO) {
    return ErrorCode::AddressFamilyNotSupported;
  }
  return ErrorCode::InvalidAddress;
}

}  // namespace

Status check_zmq_endpoint(std::string_view endpoint) noexcept {
  // libzmq takes a NUL-terminated string, so an embedded NUL, an empty value or one longer than
  // the buffer is refused before libzmq is asked.
  if (endpoint.empty() || endpoint.size() > kMaxZmqEndpointLength ||
      endpoint.find('\0') != std::string_view::npos) {
    return fail(ErrorCode::InvalidAddress);
  }
  // One byte more than the longest endpoint and zero-filled, so the copy is always terminated.
  char terminated[kMaxZmqEndpointLength + 1] = {};
  endpoint.copy(terminated, endpoint.size());
  std::unique_ptr<void, ContextCloser> context(zmq_ctx_new());
  if (!context) return fail(ErrorCode::SystemResources);
  std::unique_ptr<void, SocketCloser> socket(zmq_socket(context.get(), ZMQ_PUB));
  if (!socket) return fail(ErrorCode::SystemResources);
  const int linger = 0;
  // A linger of zero lets the context end at once without waiting on anything queued.
  zmq_setsockopt(socket.get(), ZMQ_LINGER, &linger, sizeof linger);
  // A '[' means a bracketed IPv6 literal, which libzmq accepts only with ZMQ_IPV6 set.
  if (endpoint.find('[') != std::string_view::npos) {
    const int ipv6 = 1;
    zmq_setsockopt(socket.get(), ZMQ_IPV6, &ipv6, sizeof ipv6);
  }
  if (zmq_connect(socket.get(), terminated) != 0) return fail(connect_error(zmq_errno()));
  return {};
}

}  // namespace tessvane
