// Which ZmqEndpoint values libzmq itself accepts: start-up stops on the
// others instead of losing every event, and tessvane -t names them.

#include "daemon/zmq_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessvane {
namespace {

// libzmq is not built with ThreadSanitizer, so the thread sanitizer would see
// only half of what its I/O thread and the caller share; the plain and the
// other sanitizer builds run this.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

TEST(ZmqEndpoint, LibzmqDecidesWhatIsUsable) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "libzmq is not built with ThreadSanitizer";
  struct Case {
    std::string endpoint;
    Status expected;
  };
  const std::vector<Case> cases = {
      {"tcp://127.0.0.1:5555", {}},
      {"tcp://[::1]:5555", {}},
      {"tcp://collector.example:5555", {}},  // resolved when libzmq connects
      {"ipc:///run/tessvane/events", {}},
      {"inproc://events", {}},
      {"127.0.0.1:5555", fail(ErrorCode::InvalidAddress)},
      {"tcp://127.0.0.1", fail(ErrorCode::InvalidAddress)},
      {"tcp://127.0.0.1:port", fail(ErrorCode::InvalidAddress)},
      {"", fail(ErrorCode::InvalidAddress)},
      {std::string("tcp://127.0.0.1:5555\0x", 22), fail(ErrorCode::InvalidAddress)},
      {"tcp://" + std::string(600, 'a') + ":5555", fail(ErrorCode::InvalidAddress)},
      {"smtp://127.0.0.1:5555", fail(ErrorCode::AddressFamilyNotSupported)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_zmq_endpoint(c.endpoint), c.expected) << c.endpoint;
  }
}

}  // namespace
}  // namespace tessvane
