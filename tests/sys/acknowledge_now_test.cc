// Acknowledging what was read at once, on a real loopback TCP connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "base/unique_fd.h"
#include "sys/platform.h"

namespace tessvane {
namespace {

struct TcpPair {
  TcpPair() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  UniqueFd client;
  UniqueFd server;
};

#ifdef __linux__
int quick_ack_state(int fd) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &value, &size), 0);
  return value;
}

// The kernel falls back to delaying ACKs by itself once an exchange looks
// interactive; setting the option to 0 puts the socket in that state at once.
TEST(AcknowledgeNow, LeavesTheDelayingStateAfterARead) {
  TcpPair pair;
  ASSERT_TRUE(pair.server);
  ASSERT_EQ(::write(pair.client.get(), "x", 1), 1);
  std::array<char, 4> buffer{};
  ASSERT_EQ(::read(pair.server.get(), buffer.data(), buffer.size()), 1);
  const int off = 0;
  ASSERT_EQ(::setsockopt(pair.server.get(), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
  ASSERT_EQ(quick_ack_state(pair.server.get()), 0);
  EXPECT_TRUE(sys::acknowledge_now(pair.server.get()));
  EXPECT_EQ(quick_ack_state(pair.server.get()), 1);
}

// A UNIX-domain socket has no ACKs: the call says so as an error value.
TEST(AcknowledgeNow, IsAnErrorOnAUnixSocket) {
  std::array<int, 2> ends{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
  const UniqueFd first(ends[0]);
  const UniqueFd second(ends[1]);
  EXPECT_FALSE(sys::acknowledge_now(first.get()));
}
#else
// Without a per-socket control there is nothing to do, and nothing fails.
TEST(AcknowledgeNow, SucceedsWithoutAPerSocketControl) {
  TcpPair pair;
  ASSERT_TRUE(pair.server);
  EXPECT_TRUE(sys::acknowledge_now(pair.server.get()));
}
#endif

}  // namespace
}  // namespace tessvane
