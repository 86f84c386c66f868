/*
 * Stores each line as a 2-byte host-order length followed by its bytes, in a ring that fills a top
 * part and then wraps to offset 0, below the oldest record. front and pop walk the records through
 * next, which jumps from top_end_ back to 0.
 */
#include "log/line_backlog.h"

#include <cstring>
#include <memory>
#include <new>

namespace tessvane {

bool LineBacklog::push(std::string_view line) noexcept {
  const std::size_t need = kLengthBytes + line.size();
  // A record also needs its length prefix, so a 100-byte line takes 102 bytes; a full line count
  // refuses a line even while bytes remain.
  if (line.size() > 0xFFFF || count_ == line_capacity_ || need > capacity_) return false;
  if (!bytes_) {
    try {
      // Left uninitialised: pages the ring never reaches are never touched.
      bytes_ = std::make_unique_for_overwrite<std::byte[]>(capacity_);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // An empty ring starts again at offset 0, so a drained ring reuses its first pages.
  if (count_ == 0) {
    head_ = tail_ = 0;
    wrapped_ = false;
  }
  std::size_t at = tail_;
  if (!wrapped_ && tail_ + need > capacity_) {
    // The top part is full: go on at the start, below the oldest record.
    if (need > head_) return false;
    top_end_ = tail_;
    wrapped_ = true;
    at = 0;
  } else if (wrapped_ && tail_ + need > head_) {
    return false;
  }
  const auto length = static_cast<std::uint16_t>(line.size());
  std::memcpy(bytes_.get() + at, &length, kLengthBytes);
  std::memcpy(bytes_.get() + at + kLengthBytes, line.data(), line.size());
  tail_ = at + need;
  ++count_;
  return true;
}

std::size_t LineBacklog::record_length(std::size_t at) const noexcept {
  std::uint16_t length = 0;
  std::memcpy(&length, bytes_.get() + at, kLengthBytes);
  return length;
}

// The record after the one at at, following the wrap.
std::size_t LineBacklog::next(std::size_t at) const noexcept {
  const std::size_t after = at + kLengthBytes + record_length(at);
  // Only a record in the top part (at >= head_) that ends at top_end_ is followed by offset 0.
  return wrapped_ && at >= head_ && after == top_end_ ? 0 : after;
}

std::size_t LineBacklog::front(std::span<std::string_view> out) const noexcept {
  std::size_t n = 0;
  for (std::size_t at = head_; n < out.size() && n < count_; at = next(at)) {
    out[n++] = std::string_view(reinterpret_cast<const char*>(bytes_.get()) + at + kLengthBytes,
                                record_length(at));
  }
  return n;
}

void LineBacklog::pop(std::size_t count) noexcept {
  for (; count != 0 && count_ != 0; --count) {
    const std::size_t after = head_ + kLengthBytes + record_length(head_);
    --count_;
    if (wrapped_ && after == top_end_) {
      head_ = 0;
      wrapped_ = false;
    } else {
      head_ = after;
    }
  }
  if (count_ == 0) head_ = tail_ = 0, wrapped_ = false;
}

void LineBacklog::clear() noexcept {
  count_ = 0;
  head_ = tail_ = 0;
  wrapped_ = false;
}

}  // namespace tessvane
