#pragma once
// Log lines written to a stream (standard error) without ever waiting for
// its reader, and each in one write, so that lines of different threads
// never run together: a pipe takes a write of up to PIPE_BUF bytes (at least
// 512, 4096 on Linux) whole or not at all.

#include <cstddef>
#include <span>
#include <string_view>

#include "base/unique_fd.h"

namespace tessvane::sys {

struct NonBlockingStream {
  UniqueFd fd;  // invalid: write the original descriptor, which may wait
  bool is_socket = false;
};

// A descriptor of the caller's own for fd that never waits. A pipe or FIFO
// is opened again through the platform's descriptor directory: a new open
// file description, so that the non-blocking flag does not reach the other
// holders of fd (the shell, a supervisor). A socket is duplicated and written
// with MSG_DONTWAIT. Anything else (a file, a terminal, /dev/null), or a
// failure, gives no descriptor: such a stream is written directly.
NonBlockingStream open_nonblocking_stream(int fd) noexcept;

// Writes the lines in order, one write each, and returns how many are done
// with: written, or refused by an error other than a full reader (lost, as
// a line written alone would be). It stops at the first line the reader has
// no room for (EAGAIN). front_written is, on entry, how many bytes of the
// first line an earlier call already wrote (only a stream socket writes
// part of a line) and, on return, those of the first line not done.
std::size_t write_lines(const NonBlockingStream& stream, std::span<const std::string_view> lines,
                        std::size_t& front_written) noexcept;

}  // namespace tessvane::sys
