// Headers, their limits and the end of message: what is stored, what is
// logged, when the policy is called and what is answered.

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "milter_peer.h"
#include "support/log_capture.h"

namespace tessvane {
namespace {

using testing::codes;
using testing::LogCapture;
using testing::milter_packet;
using testing::MilterPeer;
using testing::nul;
using testing::Reply;

// The stored byte count of a header is its name length plus its value length, without the NULs, so
// header("Subject", "abc") counts 10 and header("A", "1") counts 2.
std::string header(std::string_view name, std::string_view value) {
  return milter_packet('L', nul(name) + nul(value));
}

// A peer whose eom handler counts its calls and records the headers it saw.
struct Policy {
  // The eom handler captures this, so a Policy must stay where it was built and outlive every 'E'
  // packet sent to that peer; copying or moving it would leave the handler updating the old
  // object.
  explicit Policy(MilterPeer& peer) {
    peer.table.eom = testing::immediate_eom([this](const MessageView& message) {
      ++calls;
      // Cleared on each call so that seen holds only the most recent message's headers, which the
      // second message of the MaxHeaders test relies on.
      seen.clear();
      for (const HeaderField& field : message.headers) {
        seen.push_back(field.name + ": " + field.value);
        // Every header that reaches the policy is expected to have leading_space set, including
        // one whose value is empty.
        EXPECT_TRUE(field.leading_space);
      }
      return testing::plain_answer(MessageResponse::Accept);
    });
  }
  // Stays 0 when the header limit makes the end of message tempfail, because the policy is then
  // never called.
  int calls = 0;
  std::vector<std::string> seen;
};

// The third header has no NUL after its value, yet "tail" is still kept as the value; 'N' and each
// header get 'c', and 'E' gets the policy's 'a'.
TEST(MilterHeaders, HeadersAreStoredInArrivalOrder) {
  MilterPeer peer;
  Policy policy(peer);
  ASSERT_TRUE(peer.deliver(header("From", "a@example.org") + header("Subject", "") +
                           milter_packet('L', nul("X-No-Value-Nul") + "tail") + milter_packet('N') +
                           milter_packet('E')));
  EXPECT_EQ(peer.take_replies(), codes("cccca"));
  EXPECT_EQ(policy.calls, 1);
  EXPECT_EQ(policy.seen,
            (std::vector<std::string>{"From: a@example.org", "Subject: ", "X-No-Value-Nul: tail"}));
  EXPECT_TRUE(peer.conn().headers.empty()) << "the message is reset after its answer";
}

// A payload with no NUL at all has no name/value split: it is still answered with continue, but it
// adds no header, no bytes, and no header handler call.
TEST(MilterHeaders, HeaderWithoutNulIsAnsweredButNotStoredOrCounted) {
  MilterPeer peer;
  int header_calls = 0;
  peer.table.header = [&](MilterConnection&, std::string_view, std::string_view) {
    ++header_calls;
    return MilterResponse::Continue;
  };
  ASSERT_TRUE(peer.deliver(milter_packet('L', "Subject-without-nul")));
  EXPECT_EQ(peer.take_replies(), codes("c"));
  EXPECT_TRUE(peer.conn().headers.empty());
  EXPECT_EQ(peer.conn().header_bytes, 0u);
  EXPECT_EQ(header_calls, 0);
}

// Macro packets ('D') get no reply, so the seven packets here produce five replies: one for the
// sender and four for the headers. "A:1" and "B:22" fill MaxHeaders=2 at 2+3 = 5 bytes. "C" trips
// the limit and "D" is dropped silently, so one log line is written.
TEST(MilterHeaders, MaxHeadersStopsAccumulationAndTempfailsTheMessage) {
  LogCapture capture;
  MilterPeer peer(HeaderLimits{2, 0});
  Policy policy(peer);
  ASSERT_TRUE(peer.deliver(milter_packet('D', "C" + nul("{daemon_name}") + nul("mx one") +
                                                  nul("{client_addr}") + nul("192.0.2.1")) +
                           milter_packet('D', "M" + nul("i") + nul("Q1")) +
                           milter_packet('M', nul("<s@example.org>")) + header("A", "1") +
                           header("B", "22") + header("C", "333") + header("D", "4444")));
  EXPECT_EQ(peer.take_replies(), codes("ccccc"));
  EXPECT_EQ(peer.conn().headers.size(), 2u);
  EXPECT_EQ(peer.conn().header_bytes, 5u);
  EXPECT_TRUE(peer.conn().header_limit_reached);
  // The log line names the daemon_name macro with its space replaced and the peer label "local",
  // not the client_addr macro.
  EXPECT_EQ(capture.take_texts(),
            (std::vector<std::string>{"header limit reached (2 headers, 5 bytes) from "
                                      "mx_one[local]: message will not be authenticated"}));

  // With the limit flag set, 'E' is answered 't' without calling the policy.
  ASSERT_TRUE(peer.deliver(milter_packet('N') + milter_packet('E')));
  EXPECT_EQ(peer.take_replies(), codes("ct"));
  EXPECT_EQ(policy.calls, 0);
  EXPECT_EQ(capture.take_texts(),
            (std::vector<std::string>{"tempfail: header block from mx_one[local] exceeded "
                                      "MaxHeaders=2/MaxHeaderBytes=0 and could not be "
                                      "inspected in full"}));
  // The tempfail ended the message: the next one starts clean.
  const MilterConnection& c = peer.conn();
  // The tempfail resets message state, including the queue id from the 'M' macros, while the
  // connect-stage client_addr survives.
  EXPECT_FALSE(c.header_limit_reached);
  EXPECT_TRUE(c.headers.empty());
  EXPECT_EQ(c.header_bytes, 0u);
  EXPECT_EQ(c.sender, "");
  EXPECT_EQ(c.macro(MacroSlot::QueueId), "");
  EXPECT_EQ(c.macro(MacroSlot::ClientAddr), "192.0.2.1");

  // The new message again fits MaxHeaders=2, so the policy runs and sees only these two headers.
  ASSERT_TRUE(peer.deliver(header("E", "5") + header("F", "6") + milter_packet('E')));
  EXPECT_EQ(peer.take_replies(), codes("cca"));
  EXPECT_EQ(policy.calls, 1);
  EXPECT_EQ(policy.seen, (std::vector<std::string>{"E: 5", "F: 6"}));
  EXPECT_TRUE(capture.take_texts().empty());
}

TEST(MilterHeaders, MaxHeaderBytesBoundary) {
  struct Case {
    std::string name, value;
    bool stored;
  };
  // With MaxHeaderBytes=10, name plus value may total exactly 10; an empty name is allowed and
  // counts 0.
  const Case cases[] = {
      {"Subject", "abc", true},    // exactly 10
      {"Subject", "abcd", false},  // 11
      {"S", "", true},
      {"", "0123456789", true},
      {"", "0123456789X", false},
  };
  // Each case uses a fresh peer and capture, so the limit flag and the log start clean.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ":" + c.value);
    LogCapture capture;
    MilterPeer peer(HeaderLimits{0, 10});
    ASSERT_TRUE(peer.deliver(header(c.name, c.value)));
    EXPECT_EQ(peer.conn().headers.size(), c.stored ? 1u : 0u);
    EXPECT_EQ(peer.conn().header_limit_reached, !c.stored);
    EXPECT_EQ(capture.take_texts().size(), c.stored ? 0u : 1u);
  }
}

TEST(MilterHeaders, ByteLimitCountsEveryStoredHeader) {
  LogCapture capture;
  MilterPeer peer(HeaderLimits{0, 10});
  // Each header counts 2+2, so the total is 8.
  ASSERT_TRUE(peer.deliver(header("Ab", "cd") + header("Ef", "gh")));
  EXPECT_EQ(peer.conn().header_bytes, 8u);
  // 8 + 3 would exceed 10; a later smaller header is not stored either.
  ASSERT_TRUE(peer.deliver(header("X", "yz") + header("Q", "")));
  EXPECT_EQ(peer.conn().headers.size(), 2u);
  EXPECT_EQ(peer.conn().header_bytes, 8u);
  EXPECT_EQ(capture.take_texts(),
            (std::vector<std::string>{"header limit reached (2 headers, 8 bytes) from "
                                      "unknown[local]: message will not be authenticated"}));
  ASSERT_TRUE(peer.deliver(milter_packet('E')));
  // Four header replies, then 't' because the limit was reached.
  EXPECT_EQ(peer.take_replies(), codes("cccct"));
  EXPECT_EQ(capture.take_texts(),
            (std::vector<std::string>{"tempfail: header block from unknown[local] exceeded "
                                      "MaxHeaders=0/MaxHeaderBytes=10 and could not be "
                                      "inspected in full"}));
}

TEST(MilterHeaders, ZeroLimitsMeanNoLimit) {
  MilterPeer peer;
  std::string wire;
  // 500 headers of roughly 105 bytes each, about 52,000 bytes, are all kept when both limits are
  // zero.
  for (int i = 0; i < 500; ++i) wire += header(cat("X-H", i), std::string(100, 'v'));
  ASSERT_TRUE(peer.deliver(wire));
  EXPECT_EQ(peer.conn().headers.size(), 500u);
  EXPECT_FALSE(peer.conn().header_limit_reached);
}

TEST(MilterHeaders, PeerIdentityInLimitLinesIsSanitized) {
  LogCapture capture;
  MilterPeer peer(HeaderLimits{1, 0});
  peer.conn().set_peer_label("192.0.2.50");
  // The tab and the DEL byte in daemon_name become '_' in the log, and the peer label set just
  // above appears in brackets. With MaxHeaders=1, header "B" trips the limit after 2 bytes.
  ASSERT_TRUE(peer.deliver(milter_packet('D', "C" + nul("{daemon_name}") + "tab\tname\x7F") +
                           header("A", "1") + header("B", "2")));
  EXPECT_EQ(capture.take_texts(),
            (std::vector<std::string>{"header limit reached (1 headers, 2 bytes) from "
                                      "tab_name_[192.0.2.50]: message will not be authenticated"}));
}

// Replies keep this order: 'c' for the sender, then the deletion, then the insertion, then the
// final 'a'. The insertion's fourth field is not sent on the wire.
TEST(MilterEndOfMessage, PolicyRepliesGoOutBeforeItsAnswer) {
  MilterPeer peer;
  peer.table.eom = testing::immediate_eom([](const MessageView& message) {
    EXPECT_EQ(message.sender, "<s@example.org>");
    MessageAnswer answer = testing::plain_answer(MessageResponse::Accept);
    answer.deletions.push_back({1, "Authentication-Results"});
    answer.insertions.push_back({0, "Authentication-Results", "mx.example; spf=pass", "spf"});
    return answer;
  });
  ASSERT_TRUE(peer.deliver(milter_packet('M', nul("<s@example.org>")) + milter_packet('E')));
  const auto replies = peer.take_replies();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], (Reply{'c', ""}));
  EXPECT_EQ(replies[1],
            (Reply{'m', testing::u32_text(1) + nul("Authentication-Results") + nul("")}));
  // The 4-byte index plus "Authentication-Results" (22 bytes) and its NUL, plus the empty value's
  // NUL, gives 4+23+1 = 28.
  EXPECT_EQ(replies[1].payload.size(), 28u);
  EXPECT_EQ(replies[2], (Reply{'i', testing::u32_text(0) + nul("Authentication-Results") +
                                        nul("mx.example; spf=pass")}));
  EXPECT_EQ(replies[3], (Reply{'a', ""}));
}

TEST(MilterEndOfMessage, PolicyTempfailIsSentAndTheMessageReset) {
  MilterPeer peer;
  peer.table.eom = testing::immediate_eom(
      [](const MessageView&) { return testing::plain_answer(MessageResponse::TempFail); });
  // The macro packet is unanswered, so the replies are 'c' for the recipient, 'c' for the header
  // and 't' for the end of message.
  ASSERT_TRUE(peer.deliver(milter_packet('D', "E" + nul("i") + nul("Q9")) +
                           milter_packet('R', nul("<r>")) + header("A", "b") + milter_packet('E')));
  EXPECT_EQ(peer.take_replies(), codes("cct"));
  EXPECT_TRUE(peer.conn().recipients.empty());
  EXPECT_TRUE(peer.conn().headers.empty());
  EXPECT_EQ(peer.conn().macro(MacroSlot::QueueId), "");
}

TEST(MilterEndOfMessage, WithoutPolicyTheAnswerIsAccept) {
  MilterPeer peer;
  ASSERT_TRUE(peer.deliver(header("A", "b") + milter_packet('E')));
  EXPECT_EQ(peer.take_replies(), codes("ca"));
  EXPECT_TRUE(peer.conn().headers.empty());
}

TEST(MilterEndOfMessage, AnswerThatCannotBeSentClosesTheConnection) {
  LogCapture capture;
  MilterPeer peer;
  peer.table.eom = testing::immediate_eom([](const MessageView&) {
    // An insertion that fills the queue so that the answer itself no longer
    // fits: 'i', the index, "X", NUL, the value, NUL.
    const std::size_t body = kOutputQueueBound - kPacketLengthSize - 4;
    MessageAnswer answer = testing::plain_answer(MessageResponse::Accept);
    answer.insertions.push_back({0, "X", std::string(body - 8, 'v'), "spf"});
    return answer;
  });
  // A reply that cannot be queued makes deliver fail and closes the one descriptor, rather than
  // leaving the answer unsent.
  EXPECT_FALSE(peer.deliver(milter_packet('E')));
  EXPECT_FALSE(peer.open());
  EXPECT_EQ(peer.closed.size(), 1u);
  EXPECT_EQ(capture.take_texts(),
            (std::vector<std::string>{"dropping connection from unknown[local]: 262140 bytes of "
                                      "replies unread, output queue full"}));
}

}  // namespace
}  // namespace tessvane
