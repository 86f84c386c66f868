/*
 * Builds the milter frames the tests send and runs a MilterConnection the way the worker does, so
 * that tests see real socket behaviour. The constructor makes the loop and an AF_UNIX pair, sets
 * the daemon end non-blocking and hands it to the connection. deliver alternates writes from the
 * MTA end with pump, which reads, appends and dispatches; finish_pending then runs the loop until
 * verdict_ready has been recorded and sends the answer. Because close_connection destroys the
 * connection, each step checks it again after any call that may close. take_writes, take_output
 * and take_replies read the MTA end without blocking.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "milter/framer.h"
#include "milter_peer.h"

namespace tessvane::testing {

std::string u32_text(std::uint32_t value) {
  const auto bytes = u32_be(value);
  return std::string(as_text(bytes));
}

std::string nul(std::string_view text) {
  return std::string(text) + '\0';
}

std::string raw_length(std::uint32_t length) {
  return u32_text(length);
}

std::string milter_packet(char command, std::string_view payload) {
  // The length counts the command byte, so a bare 'T' is framed as 00 00 00 01 followed by 'T'.
  std::string out = u32_text(static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(command);
  out.append(payload);
  return out;
}

namespace {

Task<MessageAnswer> answer_now(std::function<MessageAnswer(const MessageView&)> answer,
                               MessageView message) {
  // The message parameter is by value, so the coroutine frame holds its own copy while answer
  // runs.
  co_return answer(message);
}

}  // namespace

std::function<Task<MessageAnswer>(MessageView)> immediate_eom(
    std::function<MessageAnswer(const MessageView&)> answer) {
  // answer is captured by value, so the handler stays usable after the caller's function object is
  // gone.
  return [answer](MessageView message) { return answer_now(answer, message); };
}

MessageAnswer plain_answer(MessageResponse response) {
  return MessageAnswer{response, {}, {}};
}

std::vector<Reply> codes(std::string_view sequence) {
  std::vector<Reply> out;
  for (char c : sequence) out.push_back({c, {}});
  return out;
}

void PrintTo(const Reply& reply, std::ostream* out) {
  *out << "'" << reply.code << "'";
  if (!reply.payload.empty()) *out << " +" << reply.payload.size() << " bytes";
}

MilterPeer::MilterPeer(HeaderLimits limits, int socket_type) {
  auto made = sys::LocalLoop::create();
  EXPECT_TRUE(made.has_value());
  // A failed create leaves loop null, and finish_pending would then dereference it.
  if (made) loop = std::move(*made);
  int fds[2];
  if (socketpair(AF_UNIX, socket_type | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << errno;
    return;
  }
  UniqueFd daemon_end(fds[0]);
  // The MTA end stays blocking; deliver and take_writes pass MSG_DONTWAIT on each call instead.
  mta.reset(fds[1]);
  const int flags = fcntl(daemon_end.get(), F_GETFL);
  EXPECT_EQ(fcntl(daemon_end.get(), F_SETFL, flags | O_NONBLOCK), 0);
  // Read before the move below, after which daemon_end no longer holds the descriptor.
  descriptor = daemon_end.get();
  connection = std::make_unique<MilterConnection>(std::move(daemon_end), limits);
}

void MilterPeer::close_connection(int fd) {
  closed.push_back(fd);
  // Every call is recorded, but only a matching descriptor destroys the connection.
  if (connection && connection->descriptor() == fd) connection.reset();
}

void MilterPeer::queue_change(int fd, sys::Interest interest) {
  changes.emplace_back(fd, interest);
}

bool MilterPeer::pump() {
  std::array<std::byte, 8192> scratch;
  while (connection) {
    const ssize_t n = recv(descriptor, scratch.data(), scratch.size(), 0);
    // Would-block means the socket is drained for now: the connection is still open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Zero is end of stream from the MTA end; either case closes as the worker does.
    if (n <= 0) {
      close_connection(descriptor);
      return false;
    }
    bytes_read += static_cast<std::size_t>(n);
    const Bytes bytes = std::span<const std::byte>(scratch).first(static_cast<std::size_t>(n));
    if (!append_input(connection->input, bytes)) {
      close_connection(descriptor);
      return false;
    }
    // A false result means dispatch already closed the connection, so connection must not be
    // touched again.
    if (!dispatch_input(*this, *connection)) return false;
    // The waiting answer is sent before the next read, as the worker ends its pass.
    if (!finish_pending()) return false;
  }
  // Reached only when the connection was destroyed inside the loop.
  return false;
}

bool MilterPeer::finish_pending() {
  if (!connection || !connection->verdict.pending()) return true;
  // Bounded at 1000 passes so that an answer that never arrives fails the test instead of hanging
  // it.
  for (int pass = 0; pass < 1000 && ready.empty(); ++pass) {
    if (!loop->run_once()) break;
  }
  if (ready.empty()) {
    ADD_FAILURE() << "the answer did not become ready";
    return false;
  }
  // Cleared so that the next pending answer waits for its own notification.
  ready.clear();
  // Input that arrived while the answer was pending is dispatched only after the answer is sent.
  return finish_verdict(*this, *connection) && dispatch_input(*this, *connection);
}

bool MilterPeer::deliver(std::string_view bytes) {
  // Each round either writes or reads; a round that does neither means the
  // two ends are stuck, which ends the test instead of spinning.
  while (!bytes.empty() && connection) {
    // MSG_NOSIGNAL turns a closed daemon end into EPIPE instead of SIGPIPE.
    const ssize_t n = send(mta.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ADD_FAILURE() << "send to the daemon end: " << errno;
      return false;
    }
    const std::size_t read_before = bytes_read;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    if (!pump()) return false;
    // Nothing was written and pump read nothing new: neither end can move, so the test ends.
    if (n <= 0 && bytes_read == read_before) {
      ADD_FAILURE() << "neither end makes progress";
      return false;
    }
  }
  // A final pump reads what the last write left, and it runs even when bytes was empty.
  return pump();
}


std::vector<std::string> MilterPeer::take_writes() {
  std::vector<std::string> writes;
  std::array<char, 65536> buffer;
  for (;;) {
    // A stream socket returns whatever is buffered per call; a SOCK_SEQPACKET socket returns one
    // write per call. Zero (hang-up) and would-block both end the loop.
    const ssize_t n = recv(mta.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    writes.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
  return writes;
}

std::string MilterPeer::take_output() {
  std::string out;
  for (const std::string& write : take_writes()) out += write;
  return out;
}

std::vector<Reply> MilterPeer::take_replies() {
  const std::string bytes = take_output();
  std::vector<Reply> out;
  ByteReader reader(bytes);
  while (!reader.at_end()) {
    const std::optional<std::uint32_t> length = reader.read_u32_be();
    const std::optional<Bytes> body = length ? reader.read_bytes(*length) : std::nullopt;
    // A zero length has no code byte, so an empty body is as fatal as a short one.
    if (!body || body->empty()) {
      ADD_FAILURE() << "partial or empty reply packet at offset " << reader.position();
      break;
    }
    const std::string_view text = as_text(*body);
    out.push_back({text.front(), std::string(text.substr(1))});
  }
  return out;
}

void MilterPeer::shrink_send_buffer() {
  // Far smaller than the 50000 and 60000 byte replies in the tests, so a send leaves bytes held.
  const int size = 4096;
  EXPECT_EQ(setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

}  // namespace tessvane::testing
