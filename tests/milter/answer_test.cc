// The milter form of a message's answer: the bodies of the header-change
// replies, their order before the response, and the deferral when the
// header an answer records cannot be queued.

#include "milter/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "support/log_capture.h"

namespace tessvane {
namespace {

using namespace std::string_literals;

constexpr std::string_view kArName = "Authentication-Results";

HeaderInsertion insertion(std::string value) {
  return {0, std::string(kArName), std::move(value), "spf"};
}

// The queued replies as (code, payload) texts, from the framed output.
std::vector<std::string> queued(const MilterConnection& connection) {
  std::string_view bytes = as_text(std::span(connection.output.buffer));
  bytes.remove_prefix(connection.output.sent);
  std::vector<std::string> out;
  while (bytes.size() >= 4) {
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    if (bytes.size() - 4 < length) {
      ADD_FAILURE() << "partial reply";
      break;
    }
    out.emplace_back(bytes.substr(4, length));
    bytes.remove_prefix(4 + length);
  }
  EXPECT_TRUE(bytes.empty());
  return out;
}

TEST(DeletionReply, TwentyNineBytesForAuthenticationResults) {
  const std::string body = deletion_reply_body({0x01020304, std::string(kArName)});
  EXPECT_EQ(body, "m\x01\x02\x03\x04"s + "Authentication-Results\0\0"s);
  EXPECT_EQ(body.size(), 29u);
}

TEST(InsertionReply, StartsWithInsertAtIndexZero) {
  const Result<std::string> reply = insertion_reply_body(insertion("localhost;\r\n\tspf=pass"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "i\0\0\0\0Authentication-Results\0localhost;\n\tspf=pass\0"s);
}

TEST(InsertionReply, OnlyCrLfPairsBecomeLf) {
  const Result<std::string> reply = insertion_reply_body(insertion("a\rb\r\n\tc\n\td\r"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "i\0\0\0\0Authentication-Results\0a\rb\n\tc\n\td\r\0"s);
}

TEST(InsertionReply, RefusesANulByteInNameOrValue) {
  EXPECT_EQ(insertion_reply_body(insertion("local\0host;\r\n\tspf=pass"s)).error(),
            ErrorCode::InvalidArgument);
  EXPECT_EQ(insertion_reply_body({0, "X-\0"s, "v", "spf"}).error(), ErrorCode::InvalidArgument);
}

TEST(QueueAnswer, DeletionsThenInsertionsThenTheResponse) {
  MilterConnection connection(UniqueFd(), HeaderLimits{});
  connection.actions = 0;  // the insertion is queued whether or not SMFIF_ADDHDRS was granted
  MessageAnswer answer;
  answer.deletions = {{3, std::string(kArName)}, {1, std::string(kArName)}};
  answer.insertions = {insertion("localhost;\r\n\tspf=pass (client is whitelisted)")};
  EXPECT_EQ(queue_answer(connection, answer), MilterResponse::Accept);
  EXPECT_EQ(queued(connection),
            (std::vector<std::string>{
                "m\0\0\0\3Authentication-Results\0\0"s, "m\0\0\0\1Authentication-Results\0\0"s,
                "i\0\0\0\0Authentication-Results\0localhost;\n\tspf=pass (client is whitelisted)\0"s}));
  EXPECT_EQ(connection.output.sent, 0u) << "queued, not written";
  answer.response = MessageResponse::TempFail;
  EXPECT_EQ(queue_answer(connection, answer), MilterResponse::TempFail);
}

// The cases in which the header cannot be queued: the message is deferred
// with the line naming the error, the header is not queued, and a deletion
// queued before it stays.
TEST(QueueAnswer, HeaderThatCannotBeQueuedDefersTheMessage) {
  const struct {
    std::size_t filler;  // unsent bytes already queued
    std::string value;
    std::string_view error;
  } cases[] = {
      {kOutputQueueBound - 33 - 40, "localhost;\r\n\tspf=pass", "OutputQueueFull"},
      {0, "local\0host;\r\n\tspf=pass"s, "InvalidArgument"},
      {0, std::string(kMaxReplyBody, 'v'), "PacketTooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::LogCapture log;
    MilterConnection connection(UniqueFd(), HeaderLimits{});
    connection.output.buffer.assign(c.filler, std::byte{0});
    MessageAnswer answer;
    answer.deletions = {{1, std::string(kArName)}};
    answer.insertions = {insertion(c.value)};
    EXPECT_EQ(queue_answer(connection, answer), MilterResponse::TempFail);
    EXPECT_EQ(connection.output.buffer.size(), c.filler + 33) << "only the deletion was queued";
    EXPECT_EQ(log.take_texts(),
              std::vector<std::string>{"deferring: could not record the spf result (" +
                                       std::string(c.error) +
                                       "); delivering without it would misrepresent what "
                                       "was checked."});
  }
}

TEST(QueueAnswer, DeletionThatCannotBeQueuedIsLeftOut) {
  MilterConnection connection(UniqueFd(), HeaderLimits{});
  // Room for one 33-byte deletion, not two.
  connection.output.buffer.assign(kOutputQueueBound - 33 - 10, std::byte{0});
  MessageAnswer answer;
  answer.deletions = {{2, std::string(kArName)}, {1, std::string(kArName)}};
  EXPECT_EQ(queue_answer(connection, answer), MilterResponse::Accept);
  ASSERT_EQ(connection.output.buffer.size(), kOutputQueueBound - 10);
  const std::string_view tail = as_text(std::span(connection.output.buffer)).substr(
      kOutputQueueBound - 43);
  EXPECT_EQ(tail, "\0\0\0\x1dm\0\0\0\2Authentication-Results\0\0"s);
}

}  // namespace
}  // namespace tessvane
