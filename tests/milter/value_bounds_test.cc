// Every string a connection keeps is bounded: a value at kMaxKeptValue is
// kept whole; one byte more ends the connection, without a reply, with a log
// line naming the peer and the command, and nothing of the value is kept.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/text.h"
#include "milter/codec.h"
#include "milter_peer.h"
#include "support/log_capture.h"

namespace tessvane {
namespace {

using testing::codes;
using testing::LogCapture;
using testing::milter_packet;
using testing::MilterPeer;
using testing::nul;

struct BoundCase {
  std::string what;  // the command as the log line names it
  std::function<std::string(const std::string& value)> packet;
  std::function<std::string(MilterConnection&)> kept;
  // Replies to a packet that is taken: SMFIC_MACRO gets none.
  std::string accepted_replies;
};

std::string connect_packet(const std::string& address) {
  return milter_packet('C',
                       nul("mx.example.org") + '4' + std::string("\x00\x19", 2) + nul(address));
}

std::string macro_packet(std::string_view name, const std::string& value) {
  return milter_packet('D', "M" + nul(name) + nul(value));
}

std::vector<BoundCase> bound_cases() {
  std::vector<BoundCase> cases = {
      {"SMFIC_CONNECT", connect_packet, [](MilterConnection& c) { return c.connect_address; }, "c"},
      {"SMFIC_HELO", [](const std::string& v) { return milter_packet('H', nul(v)); },
       [](MilterConnection& c) { return c.helo; }, "c"},
      {"SMFIC_MAIL",
       [](const std::string& v) { return milter_packet('M', nul(v) + nul("BODY=8BITMIME")); },
       [](MilterConnection& c) { return c.sender; }, "c"},
  };
  struct Macro {
    std::string_view name;
    MacroSlot slot;
  };
  static constexpr Macro kMacros[] = {
      {"{client_addr}", MacroSlot::ClientAddr},
      {"{client_name}", MacroSlot::ClientName},
      {"{mail_addr}", MacroSlot::MailAddr},
      {"{rcpt_addr}", MacroSlot::RcptAddr},
      {"i", MacroSlot::QueueId},
      {"{daemon_name}", MacroSlot::DaemonName},
      {"{auth_type}", MacroSlot::AuthType},
      {"{auth_authen}", MacroSlot::AuthAuthen},
  };
  for (const Macro& m : kMacros) {
    cases.push_back({cat("SMFIC_MACRO ", m.name),
                     [name = m.name](const std::string& v) { return macro_packet(name, v); },
                     [slot = m.slot](MilterConnection& c) { return std::string(c.macro(slot)); },
                     ""});
  }
  return cases;
}

TEST(MilterValueBounds, ValueAtTheBoundIsKeptWhole) {
  const std::string value(kMaxKeptValue, 'a');
  for (const BoundCase& c : bound_cases()) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    MilterPeer peer;
    ASSERT_TRUE(peer.deliver(c.packet(value)));
    ASSERT_TRUE(peer.open());
    EXPECT_EQ(c.kept(peer.conn()), value);
    EXPECT_EQ(peer.take_replies(), codes(c.accepted_replies));
    EXPECT_FALSE(capture.contains("dropping connection"));
  }
}

TEST(MilterValueBounds, OneByteOverEndsTheConnectionAndNamesPeerAndCommand) {
  const std::string value(kMaxKeptValue + 1, 'a');
  const std::string peer_macros = milter_packet('D', "C" + nul("{daemon_name}") + nul("mta-in"));
  for (const BoundCase& c : bound_cases()) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    MilterPeer peer;
    peer.conn().set_peer_label("192.0.2.40:2525");
    ASSERT_TRUE(peer.deliver(peer_macros));
    // The connection's own macro is not the one sent too long, so the line
    // still names the MTA; for {daemon_name} itself the earlier value stays.
    EXPECT_FALSE(peer.deliver(c.packet(value)));
    EXPECT_FALSE(peer.open());
    EXPECT_EQ(peer.closed.size(), 1u);
    EXPECT_TRUE(peer.take_output().empty()) << "no reply to a refused value";
    EXPECT_EQ(capture.take_texts(),
              std::vector<std::string>{
                  cat("dropping connection from mta-in[192.0.2.40:2525]: ", c.what, " value of ",
                      kMaxKeptValue + 1, " bytes, over the ", kMaxKeptValue, "-byte limit")});
  }
}

// The bound is on what is kept: Sendmail's IPv6 tag, removed before storing,
// does not count, and a macro nobody keeps is not bounded beyond its packet.
TEST(MilterValueBounds, OnlyKeptTextCounts) {
  MilterPeer peer;
  const std::string address(kMaxKeptValue, '1');
  ASSERT_TRUE(peer.deliver(macro_packet("{client_addr}", "IPv6:" + address)));
  EXPECT_EQ(peer.conn().macro(MacroSlot::ClientAddr), address);
  ASSERT_TRUE(peer.deliver(macro_packet("{unkept}", std::string(4 * kMaxKeptValue, 'x'))));
  EXPECT_TRUE(peer.open());
}

}  // namespace
}  // namespace tessvane
