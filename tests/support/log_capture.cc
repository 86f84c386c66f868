/*
 * Receives the logger's syslog-mode output on a nonblocking datagram socket bound at a path inside
 * a private temporary directory. The constructor binds before pointing the logger at that path and
 * connecting, so the connection finds a receiver. Datagrams collect in pending_ through drain()
 * until taken. close_receiver() and rebind_receiver() imitate a daemon restart at the same path.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace tessvane::testing {

LogCapture::LogCapture(Severity level) {
  bind_receiver();
  log_testing::set_syslog_path(dir_.file("log"));
  logger().to_syslog = true;
  logger().level = static_cast<std::uint8_t>(level);
  open_log_connection();
}

void LogCapture::bind_receiver() {
  const std::string path = dir_.file("log");
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the buffer keeps the zeroed last byte as the terminator; a longer
  // path is cut off.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot bind log socket " << path;
  }
  int size = 4 << 20;  // room for a burst of lines between two reads
  // A failure here is ignored; the socket then keeps its default buffer.
  setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void LogCapture::close_receiver() {
  socket_.reset();
  // Lines received but not yet taken are lost; unlinking the path lets a later bind to the same
  // path succeed.
  pending_.clear();
  ::unlink(dir_.file("log").c_str());
}

void LogCapture::rebind_receiver() {
  bind_receiver();
}

LogCapture::~LogCapture() {
  close_log_connection();
  // Restores a default Logger and clears the path, undoing the constructor.
  logger() = Logger{};
  log_testing::set_syslog_path("");
}

void LogCapture::drain() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    // On the nonblocking socket, recv fails once the queue is empty, which ends the drain; any
    // other error ends it too.
    if (n < 0) break;
    pending_.emplace_back(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> LogCapture::take_lines() {
  drain();
  return std::exchange(pending_, {});
}

std::string LogCapture::text_of(const std::string& line) {
  // For example, "<14>app[12]: hello" gives "hello"; a line without "]: " is returned whole.
  const auto colon = line.find("]: ");
  return colon == std::string::npos ? line : line.substr(colon + 3);
}

std::vector<std::string> LogCapture::take_texts() {
  std::vector<std::string> texts;
  for (const auto& line : take_lines()) texts.push_back(text_of(line));
  return texts;
}

bool LogCapture::contains(std::string_view fragment) {
  drain();
  for (const auto& line : pending_) {
    if (text_of(line).find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tessvane::testing
