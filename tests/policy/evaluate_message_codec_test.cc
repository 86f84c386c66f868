// The end-of-message handler installed in the codec, as the worker installs
// it: an MTA end of a real socketpair sends a whole transaction, and reads
// back the deletion of the forged header, the verdict header and the answer
// in that order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "config/settings.h"
#include "milter/codec.h"
#include "milter/framer.h"
#include "milter/host.h"
#include "milter/pending_verdict.h"
#include "policy/auth_results.h"
#include "policy/evaluate_message.h"
#include "milter/answer.h"
#include "reply_reader.h"
#include "support/dns_responder.h"
#include "support/log_capture.h"

namespace tessvane {
namespace {

// Four big-endian bytes of value as a string, the form of the milter length prefix; word(1) is the
// bytes 00 00 00 01.
std::string word(std::uint32_t value) {
  const auto bytes = u32_be(value);
  return std::string(as_text(std::span(bytes)));
}

// One milter packet: the length counts the command byte as well as the payload, so packet('N', "")
// is 00 00 00 01 followed by 'N'.
std::string packet(char command, std::string_view payload) {
  return word(static_cast<std::uint32_t>(payload.size() + 1)) + command + std::string(payload);
}

// Appends the NUL that ends each string field inside a packet payload.
std::string z(std::string_view text) {
  return std::string(text) + '\0';
}

// The worker's part: the handler table with only eom, and a table of one
// connection whose closing destroys it.
class Worker final : public MilterHost {
 public:
  // If the loop cannot be made, loop stays empty and no eom handler is installed; if the
  // socketpair fails, connection stays empty, which the test asserts against before sending
  // anything.
  Worker() {
    auto made = sys::LocalLoop::create();
    if (made) loop = std::move(*made);
    if (loop) {
      evaluator = std::make_unique<MessageEvaluator>(*loop, message_counters);
      // Only eom is set; it hands the codec's message view to the evaluator and returns that
      // answer unchanged.
      table.eom = [policy = evaluator.get()](MessageView message) {
        return policy->end_of_message(message);
      };
    }
    int fds[2];
    // fds[1] becomes the MTA end the test writes to and reads replies from; fds[0] becomes the
    // daemon end the codec owns.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    mta.reset(fds[1]);
    UniqueFd daemon_end(fds[0]);
    // Non-blocking, so that pump's recv reports EAGAIN once everything sent has been read instead
    // of blocking the test.
    fcntl(daemon_end.get(), F_SETFL, fcntl(daemon_end.get(), F_GETFL) | O_NONBLOCK);
    connection = std::make_unique<MilterConnection>(std::move(daemon_end), HeaderLimits{});
  }
  // Destroying the connection is what ends pump's loop, since it runs only while connection is
  // set.
  void close_connection(int) override { connection.reset(); }
  void queue_change(int, sys::Interest) override {}
  const MilterHandlers& handlers() const noexcept override { return table; }
  NegotiationMasks negotiation() const noexcept override { return {}; }
  MessageCounters& counters() noexcept override { return message_counters; }
  // Called when the pending verdict is complete; clearing the flag is what lets finish_pending
  // stop running the loop.
  void verdict_ready(int, std::uint64_t) noexcept override { verdict_waiting = false; }

  // Runs the loop until an answer that had to wait is ready, then has the
  // codec send it, as the worker does at the end of its pass.
  bool finish_pending() {
    // Nothing waits: either there is no connection or the codec has no verdict pending.
    if (!connection || !connection->verdict.pending()) return true;
    verdict_waiting = true;
    // At most 1000 loop passes; a pass that fails, or a verdict still pending after all of them,
    // makes finish_pending fail.
    for (int pass = 0; pass < 1000 && verdict_waiting; ++pass) {
      if (!loop->run_once()) return false;
    }
    if (verdict_waiting) return false;
    // The codec first sends the finished verdict, then handles whatever input stayed buffered
    // behind it.
    return finish_verdict(*this, *connection) && dispatch_input(*this, *connection);
  }

  // Reads what the MTA end sent until the socket would block, dispatching it.
  bool pump() {
    std::array<std::byte, 8192> scratch;
    while (connection) {
      const ssize_t n = recv(connection->descriptor(), scratch.data(), scratch.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // Zero means the MTA end closed and a negative value any other error; both end the pump as a
      // failure.
      if (n <= 0) return false;
      const Bytes bytes = std::span<const std::byte>(scratch).first(static_cast<std::size_t>(n));
      if (!append_input(connection->input, bytes)) return false;
      if (!dispatch_input(*this, *connection)) return false;
      // A batch may end in a message whose verdict waits on the loop, so it is finished before the
      // next read.
      if (!finish_pending()) return false;
    }
    // Reached only after close_connection has destroyed the connection.
    return false;
  }

  std::vector<testing::QueuedReply> replies() {
    std::string bytes;
    std::array<char, 65536> buffer;
    // MSG_DONTWAIT drains what is queued on the MTA end without blocking; the loop stops at the
    // first read that returns nothing.
    for (ssize_t n; (n = recv(mta.get(), buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    std::vector<testing::QueuedReply> out;
    ByteReader reader(bytes);
    // Each reply is a four-byte big-endian length and a body whose first byte is the reply code; a
    // truncated frame or an empty body counts as a failure.
    while (!reader.at_end()) {
      const std::optional<std::uint32_t> length = reader.read_u32_be();
      const std::optional<Bytes> body = length ? reader.read_bytes(*length) : std::nullopt;
      if (!body || body->empty()) {
        ADD_FAILURE() << "partial reply";
        break;
      }
      const std::string_view text = as_text(*body);
      out.push_back({text.front(), std::string(text.substr(1))});
    }
    return out;
  }

  MilterHandlers table;
  MessageCounters message_counters;
  std::unique_ptr<sys::LocalLoop> loop;
  std::unique_ptr<MessageEvaluator> evaluator;
  std::unique_ptr<MilterConnection> connection;
  UniqueFd mta;
  bool verdict_waiting = false;
};

TEST(EvaluateMessageInCodec, TransactionGetsDeletionHeaderAndAccept) {
  // Settings are process-wide, so the copy is put back at the end of the test.
  const Settings saved = settings();
  testing::DnsResponder dns;
  ASSERT_TRUE(dns.running());
  ASSERT_TRUE(dns.set_zone(R"({"example.org": {"TXT": ["v=spf1 ip4:192.0.2.0/24 -all"]}})"));
  settings().nameservers = {"127.0.0.1"};
  settings().dns_port = dns.port();
  settings().dns_retries = 0;
  testing::LogCapture log;

  Worker worker;
  ASSERT_TRUE(worker.connection);
  // The first 'L' packet claims localhost, the same authserv-id the expected verdict header below
  // is written with, so it is treated as forged and deleted.
  const std::string transaction =
      packet('O', word(6) + word(0x1FF) + word(0x1FFFFF)) +
      packet('C', z("client.example.org") + "4" + std::string("\x04\x00", 2) + z("192.0.2.10")) +
      packet('H', z("mx.example.net")) + packet('D', "M" + z("i") + z("Q7")) +
      packet('M', z("<user@example.org>")) + packet('R', z("<rcpt@example.com>")) +
      packet('L', z("Authentication-Results") + z("localhost; spf=pass")) +
      packet('L', z("Subject") + z("hello")) + packet('N', "") + packet('E', "");
  ASSERT_EQ(send(worker.mta.get(), transaction.data(), transaction.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(transaction.size()));
  EXPECT_TRUE(worker.pump());

  const auto replies = worker.replies();
  std::string codes;
  for (const auto& r : replies) codes += r.code;
  // Eleven replies in this order: the reply to 'O', seven 'c', then the deletion, the insertion
  // and the answer.
  EXPECT_EQ(codes, "Occcccccmia");
  ASSERT_EQ(replies.size(), 11u);
  // The forged field is the first Authentication-Results field of the message, hence index 1.
  EXPECT_EQ(replies[8].payload, testing::deletion_payload(1));
  Result<std::string> header = insertion_reply_body(
      {0, std::string(kAuthenticationResultsName),
       authentication_results_value("localhost", "pass", "", "example.org", "mx.example.net",
                                    "192.0.2.10"),
       "spf"});
  ASSERT_TRUE(header.has_value());
  // Code and payload are joined again to compare with the whole insertion body, whose first byte
  // is the code.
  EXPECT_EQ(std::string(1, replies[9].code) + replies[9].payload, *header);
  // The connection has no peer label, hence peer=unknown[local] on the log line.
  EXPECT_TRUE(
      log.contains("id=Q7 peer=unknown[local] client=192.0.2.10 from=user@example.org "
                   "result=pass elapsed="));

  settings() = saved;
}

}  // namespace
}  // namespace tessvane
