/*
 * Runs the UDP attempts of one lookup, each on its own connected non-blocking socket watched
 * edge-triggered on the loop, so a reply names the attempt it answers. The lookup coroutine
 * suspends on a Wait, which arms one timer and stores the waiter. Either socket readiness or the
 * timer resumes it, and clearing waiter_ first means only one of them does. After waking, the
 * caller collects refused servers with take_refusals and a matching reply with take_reply.
 */
#include "dns/udp_attempts.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <new>
#include <utility>

#include "base/byte_reader.h"
#include "dns/message.h"
#include "dns/reply_match.h"
#include "dns/transport.h"
#include "sys/platform.h"

namespace tessvane {

// Cancelling the timer keeps on_timer from reaching a destroyed set; only a pending wait has one.
UdpAttempts::~UdpAttempts() {
  if (waiter_) loop_.timers().cancel(timer_);
  for (auto& attempt : attempts_) close(*attempt);
}

void UdpAttempts::close(Attempt& attempt) noexcept {
  // Unwatched before the descriptor closes, while the number still names this socket.
  if (attempt.watched) loop_.unwatch(attempt.fd.get());
  attempt.watched = false;
  attempt.readable = false;
  attempt.fd.reset();
}

Status UdpAttempts::send(std::size_t server_index, const SocketAddress& server,
                         std::int64_t now_ms) {
  UniqueFd fd(::socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(error_from_errno(errno));
  std::unique_ptr<Attempt> attempt;
  try {
    attempt = std::make_unique<Attempt>(*this, std::move(fd), server_index, server, now_ms);
    // Past kMaxOpenAttempts the oldest attempt is closed, so a late reply to it is lost.
    if (attempts_.size() >= kMaxOpenAttempts) {
      close(*attempts_.front());
      attempts_.erase(attempts_.begin());
    }
    attempts_.reserve(attempts_.size() + 1);
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
  if (Status s = loop_.watch(attempt->fd.get(), sys::Interest::ReadEdge, *attempt); !s) return s;
  attempt->watched = true;
  // Counts every attempt, including those that fail at once below.
  ++sent_;
  // An attempt that cannot even be sent (no route, a port already known to
  // be closed) fails at once, like a refused one.
  if (::connect(attempt->fd.get(), server.data(), server.length()) != 0) {
    attempt->refused = true;
  } else {
    ssize_t n;
    do {
      n = ::send(attempt->fd.get(), query_.data(), query_.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A full send buffer is not taken as refusal: the attempt stays open and waits like the
    // others.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) attempt->refused = true;
  }
  attempts_.push_back(std::move(attempt));  // capacity reserved above
  return {};
}

// readable stays set until drain empties the socket, because edge-triggered readiness is not
// reported again.
void UdpAttempts::Attempt::on_io(const sys::Event& event) noexcept {
  // A failed change counts as readiness: the read meets the socket's state.
  if (event.readable || event.error) readable = true;
  if (readable) set.woken();
}

// Because waiter_ is cleared before the resume, a second wake in the same turn finds no waiter and
// returns.
void UdpAttempts::woken() noexcept {
  if (!waiter_) return;
  loop_.timers().cancel(timer_);
  std::exchange(waiter_, {}).resume();  // may end the lookup and destroy this set
}

void UdpAttempts::on_timer() noexcept {
  if (!waiter_) return;
  std::exchange(waiter_, {}).resume();
}

// A refusal also ends the wait, so take_refusals can report it without a datagram.
bool UdpAttempts::any_readable() const noexcept {
  for (const auto& attempt : attempts_) {
    if (attempt->readable || attempt->refused) return true;
  }
  return false;
}

// Clearing the flag reports each refusal once; a server refused on two attempts appears twice.
std::vector<std::size_t> UdpAttempts::take_refusals() {
  std::vector<std::size_t> servers;
  for (auto& attempt : attempts_) {
    if (!attempt->refused) continue;
    attempt->refused = false;
    servers.push_back(attempt->server);
  }
  return servers;
}

void UdpAttempts::Wait::await_suspend(std::coroutine_handle<> waiter) {
  set_.timer_ = set_.loop_.timers().add(deadline_ms_, set_);
  set_.waiter_ = waiter;
}

// Attempts are scanned oldest first; the first matching datagram wins, and an allocation failure
// stops the scan.
Result<std::optional<UdpAttemptReply>> UdpAttempts::take_reply() {
  for (auto& attempt : attempts_) {
    if (!attempt->readable) continue;
    auto reply = drain(*attempt);
    if (!reply || *reply) return reply;
  }
  return std::nullopt;
}

// Reads until the socket is empty, skipping datagrams from another endpoint or that do not match
// the query, and counting them as ReplyIgnored.
Result<std::optional<UdpAttemptReply>> UdpAttempts::drain(Attempt& attempt) {
  std::array<std::byte, kUdpReceiveBuffer> buffer;
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(attempt.fd.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A port that is closed: this attempt will not be answered. Any other
      // error, or nothing more to read: the attempt stays open in case the
      // server answers after all.
      if (errno == ECONNREFUSED) attempt.refused = true;
      attempt.readable = false;
      return std::nullopt;
    }
    if (!attempt.address.same_endpoint(reinterpret_cast<const sockaddr*>(&from), from_length)) {
      if (counters_ != nullptr) counters_->count(attempt.server, QueryOutcome::ReplyIgnored);
      continue;
    }
    const Bytes datagram(buffer.data(), static_cast<std::size_t>(n));
    if (!reply_matches(as_bytes(query_), datagram)) {  // short ones included
      if (counters_ != nullptr) counters_->count(attempt.server, QueryOutcome::ReplyIgnored);
      continue;
    }
    UdpAttemptReply reply;
    try {
      reply.message.assign(as_text(datagram));
    } catch (const std::bad_alloc&) {
      return fail(ErrorCode::OutOfMemory);
    }
    reply.server = attempt.server;
    reply.sent_ms = attempt.sent_ms;
    // The rcode is the low four bits of header byte 3, so 0x83 there gives 3.
    reply.rcode = static_cast<std::uint8_t>(std::to_integer<unsigned>(buffer[3]) & 0x0F);
    return std::optional<UdpAttemptReply>(std::move(reply));
  }
}

}  // namespace tessvane
