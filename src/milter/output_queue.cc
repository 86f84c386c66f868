// The output queue of a connection: replies are framed, appended and written
// at once as far as the socket takes them; the rest waits for one-shot write
// interest. A peer that stops reading is dropped once the queue bound is hit.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/text.h"
#include "log/logger.h"
#include "milter/connection.h"
#include "milter/host.h"
#include "milter/peer_label.h"

namespace tessvane {

namespace {

// One send of all the bytes, repeated if interrupted. MSG_NOSIGNAL keeps a
// vanished peer an error value even where SIGPIPE was not neutralised.
Result<std::size_t> write_some(int descriptor, Bytes bytes) noexcept {
  for (;;) {
    const ssize_t n = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A short count is returned as it is; flush_replies calls again with the remainder.
    if (n > 0) return static_cast<std::size_t>(n);
    // flush_replies only sends a non-empty span, so zero bytes taken is treated as the peer being
    // gone.
    if (n == 0) return fail(ErrorCode::BrokenPipe);
    if (errno == EINTR) continue;
    // A full socket buffer is not a failure: flush_replies keeps the bytes and waits for write
    // interest.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorCode::WouldBlock);
    return fail(error_from_errno(errno));
  }
}

// Grows geometrically so that many small replies cost amortised constant
// time, and before anything is appended so that a failure appends nothing.
Status reserve_for(std::vector<std::byte>& buffer, std::size_t extra) noexcept {
  const std::size_t needed = buffer.size() + extra;
  if (needed <= buffer.capacity()) return {};
  try {
    // Doubling: with capacity 64 and 70 bytes needed, 128 is reserved rather than 70.
    buffer.reserve(std::max(needed, 2 * buffer.capacity()));
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
  return {};
}

void hold_replies(MilterHost& host, MilterConnection& connection) {
  // The interest change is already queued, so a second hold neither queues another change nor logs
  // again.
  if (connection.write_interest_armed) return;
  connection.write_interest_armed = true;
  host.queue_change(connection.descriptor(), sys::Interest::WriteOnce);
  if (log_enabled(Severity::Info)) {
    const PeerIdentity peer = peer_identity(connection);
    log_message(Severity::Info,
                cat("holding ", connection.output.unsent(), " bytes of replies for ",
                    peer_text(peer, PeerTextForm::Raw),
                    ": peer is not reading, will resume when it does"));
  }
}

bool drop_connection(MilterHost& host, MilterConnection& connection, ErrorCode error) {
  // The descriptor is read and the failure reported before close_connection, which destroys the
  // connection; false tells callers it is gone.
  const int descriptor = connection.descriptor();
  report_output_failure(connection, error);
  host.close_connection(descriptor);
  return false;
}

}  // namespace

Status queue_reply(MilterConnection& connection, std::span<const std::byte> body) {
  // Checked before anything changes, so a rejected reply leaves the queue as it was.
  if (body.size() > kMaxReplyBody) return fail(ErrorCode::PacketTooLarge);
  OutputQueue& queue = connection.output;
  // The bound counts the unsent bytes plus this reply and its 4-byte length; past it the peer is
  // taken as not reading, and send_reply drops the connection.
  if (queue.unsent() + body.size() + kPacketLengthSize > kOutputQueueBound) {
    return fail(ErrorCode::OutputQueueFull);
  }
  // Drops the prefix an earlier partial flush already wrote, so the buffer holds no bytes that are
  // no longer needed.
  if (queue.sent > 0) {
    const auto sent = static_cast<std::ptrdiff_t>(queue.sent);
    queue.buffer.erase(queue.buffer.begin(), queue.buffer.begin() + sent);
    queue.sent = 0;
  }
  // Reserved before both inserts, so an allocation failure appends no half-framed reply and the
  // inserts need no new memory.
  if (Status room = reserve_for(queue.buffer, kPacketLengthSize + body.size()); !room) {
    return room;
  }
  // A big-endian length, then the body: a one-byte body is framed as 00 00 00 01 followed by that
  // byte.
  const auto prefix = u32_be(static_cast<std::uint32_t>(body.size()));
  queue.buffer.insert(queue.buffer.end(), prefix.begin(), prefix.end());
  queue.buffer.insert(queue.buffer.end(), body.begin(), body.end());
  return {};
}

bool send_reply(MilterHost& host, MilterConnection& connection, std::span<const std::byte> body) {
  // A reply that cannot be queued leaves the protocol unable to go on, so the connection is
  // dropped.
  if (Status queued = queue_reply(connection, body); !queued) {
    return drop_connection(host, connection, queued.error());
  }
  // True as well when part of the queue is held for write interest; only a dropped connection
  // gives false.
  return flush_replies(host, connection);
}

bool send_reply_code(MilterHost& host, MilterConnection& connection, MilterResponse code) {
  const std::byte body[] = {static_cast<std::byte>(code)};
  return send_reply(host, connection, body);
}

bool flush_replies(MilterHost& host, MilterConnection& connection) {
  OutputQueue& queue = connection.output;
  // Each partial write advances sent, and the loop resends from there.
  while (queue.sent < queue.buffer.size()) {
    const Bytes unsent = std::span<const std::byte>(queue.buffer).subspan(queue.sent);
    const Result<std::size_t> written = write_some(connection.descriptor(), unsent);
    if (!written) {
      if (written.error() != ErrorCode::WouldBlock) {
        return drop_connection(host, connection, written.error());
      }
      // The connection stays open with the rest queued, so the result is true.
      hold_replies(host, connection);
      return true;
    }
    queue.sent += *written;
  }
  queue.buffer.clear();
  queue.sent = 0;
  // Swapping with an empty vector releases a capacity above kOutputKeepSize, which a large reply
  // may have left.
  if (queue.buffer.capacity() > kOutputKeepSize) std::vector<std::byte>().swap(queue.buffer);
  return true;
}

void report_output_failure(const MilterConnection& connection, ErrorCode error) {
  const PeerIdentity peer = peer_identity(connection);
  // A full queue is logged as a warning with the unread byte count; any other write failure is
  // logged only at debug level.
  if (error == ErrorCode::OutputQueueFull) {
    if (!log_enabled(Severity::Warning)) return;
    log_message(Severity::Warning, cat("dropping connection from ",
                                       peer_text(peer, PeerTextForm::Raw), ": ",
                                       connection.output.unsent(),
                                       " bytes of replies unread, output queue full"));
    return;
  }
  if (!log_enabled(Severity::Debug)) return;
  log_message(Severity::Debug, cat("dropping connection from ", peer_text(peer, PeerTextForm::Raw),
                                   ": reply write failed: ", error_name(error)));
}

}  // namespace tessvane
