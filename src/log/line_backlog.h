#pragma once
// The log lines a thread could not send yet, kept in order in one bounded
// ring of bytes: each line is a 2-byte length and its bytes, never split
// across the ring's end, so that every line can be handed to a send as it
// lies. The ring is allocated, untouched, at the first push: a thread whose
// lines always leave at once costs nothing, and a ring that is emptied
// starts again at its front, so only a stall touches more than its first
// pages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tessvane {

class LineBacklog {
 public:
  LineBacklog(std::size_t byte_capacity, std::size_t line_capacity) noexcept
      : capacity_(byte_capacity), line_capacity_(line_capacity) {}

  // Appends a line of at most 65,535 bytes; false when the ring has no
  // room for it (or no memory could be had for the ring): the caller
  // counts it lost.
  bool push(std::string_view line) noexcept;
  // The first lines, oldest first, as views into the ring valid until the
  // next push, pop or clear; returns how many were written to out.
  std::size_t front(std::span<std::string_view> out) const noexcept;
  // Removes the count oldest lines (at most size()).
  void pop(std::size_t count) noexcept;
  void clear() noexcept;

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

 private:
  static constexpr std::size_t kLengthBytes = 2;
  std::size_t record_length(std::size_t at) const noexcept;
  std::size_t next(std::size_t at) const noexcept;

  std::size_t capacity_;
  std::size_t line_capacity_;
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t head_ = 0;  // the oldest record
  std::size_t tail_ = 0;  // where the next record goes
  // Records run from head_ to the end of the used top part (top_end_) and
  // go on from 0 to tail_.
  bool wrapped_ = false;
  std::size_t top_end_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tessvane
