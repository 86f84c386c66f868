// Which ZmqEndpoint values libzmq itself accepts: start-up stops on the
// others instead of losing every event, and tessvane -t names them.

#include "daemon/zmq_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessvane {
namespace {

TEST(ZmqEndpoint, LibzmqDecidesWhatIsUsable) {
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
