// Command dispatch over a real socket: negotiation, the envelope commands,
// macros, commands that are ignored or get no answer, and the handlers.

#include "milter/codec.h"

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
using testing::u32_text;

// Builds an SMFIC_OPTNEG packet whose payload is three 32-bit words: version, actions and
// protocol, in that order.
std::string optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol) {
  return milter_packet('O', u32_text(version) + u32_text(actions) + u32_text(protocol));
}

TEST(MilterNegotiation, OfferIsAnsweredWithVersionSixAndMaskedFlags) {
  struct Case {
    std::uint32_t version, actions, protocol;
    std::uint32_t want_actions, want_protocol;
  };
  // The reply always names version 6, even for offers of 2 or 0xFFFFFFFF. Offered flags are
  // narrowed by a mask. Actions 0x1FF give 0x11 and 0x0F give 0x01, so only bits 0x01 and 0x10
  // survive. Protocol 0x1FFFFF gives 0x10 and 0x0F gives 0, so only bit 0x10 survives.
  const Case cases[] = {
      {6, 0x1FF, 0x1FFFFF, 0x11, 0x10},
      {2, 0x1FF, 0x1FFFFF, 0x11, 0x10},
      {0xFFFFFFFF, 0x0F, 0x0F, 0x01, 0x00},
      {6, 0x10, 0x10, 0x10, 0x10},
      {6, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cat(c.actions, "/", c.protocol));
    MilterPeer peer;
    ASSERT_TRUE(peer.deliver(optneg(c.version, c.actions, c.protocol)));
    const auto replies = peer.take_replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, 'O');
    EXPECT_EQ(replies[0].payload,
              u32_text(6) + u32_text(c.want_actions) + u32_text(c.want_protocol));
    // The connection stores the same narrowed words that the reply carried.
    EXPECT_EQ(peer.conn().actions, c.want_actions);
    EXPECT_EQ(peer.conn().protocol, c.want_protocol);
  }
}

TEST(MilterNegotiation, BytesAfterTheThreeWordsAreIgnoredAndRepeatsOverwrite) {
  MilterPeer peer;
  // Five bytes follow the three words and are ignored, so 0x1FF still narrows to 0x11.
  const std::string offer = u32_text(6) + u32_text(0x1FF) + u32_text(0x10) + "extra";
  ASSERT_TRUE(peer.deliver(milter_packet('O', offer)));
  EXPECT_EQ(peer.conn().actions, 0x11u);
  // A second offer is answered too, and it replaces the stored flags rather than adding to them.
  ASSERT_TRUE(peer.deliver(optneg(6, 0x01, 0)));
  EXPECT_EQ(peer.conn().actions, 0x01u);
  EXPECT_EQ(peer.conn().protocol, 0u);
  EXPECT_EQ(peer.take_replies().size(), 2u);
}

TEST(MilterNegotiation, ShortOfferClosesWithoutReplyOrLog) {
  LogCapture capture;
  MilterPeer peer;
  // Eleven bytes is one short of three words, so the connection is closed once, with nothing
  // written and nothing logged.
  const std::string eleven = (u32_text(6) + u32_text(0x1FF) + u32_text(0x10)).substr(0, 11);
  EXPECT_FALSE(peer.deliver(milter_packet('O', eleven)));
  EXPECT_FALSE(peer.open());
  EXPECT_EQ(peer.closed.size(), 1u);
  EXPECT_TRUE(peer.take_output().empty());
  EXPECT_TRUE(capture.take_texts().empty());
}

TEST(MilterNegotiation, WorkerMasksAreApplied) {
  MilterPeer peer;
  // Masks set on the peer replace the defaults: with kSmfifAddHdrs for actions and 0 for protocol,
  // the full offer narrows to just those.
  peer.masks = NegotiationMasks{6, kSmfifAddHdrs, 0};
  ASSERT_TRUE(peer.deliver(optneg(6, 0x1FF, 0x1FFFFF)));
  EXPECT_EQ(peer.conn().actions, kSmfifAddHdrs);
  EXPECT_EQ(peer.conn().protocol, 0u);
}

TEST(MilterConnect, AddressAndFamilyAreStored) {
  struct Case {
    std::string payload;
    std::string address;
    char family;
  };
  // The port is two bytes, high byte first: 0x00 0x19 is 25, and 0x01 0xBB in a later test is 443.
  const std::string port = std::string("\x00\x19", 2);
  // The payload is a NUL-terminated host name, one family byte, the port and the address. A family
  // outside 4, 6, L and U is stored as U, with its address kept. The L address has no NUL and is
  // taken to the end. An IPv6: tag is removed in any letter case, but only with its colon.
  const Case cases[] = {
      {nul("mx.example.org") + '4' + port + nul("192.0.2.1"), "192.0.2.1", '4'},
      {nul("mx6") + '6' + port + nul("2001:db8::1"), "2001:db8::1", '6'},
      {nul("localhost") + 'L' + port + "/var/run/sock", "/var/run/sock", 'L'},
      {nul("") + 'U' + port, "", 'U'},
      {nul("odd") + 'S' + port + nul("198.51.100.7"), "198.51.100.7", 'U'},
      // Sendmail's form of an IPv6 client, in any case.
      {nul("[2001:db8::25]") + '6' + port + nul("IPv6:2001:db8::25"), "2001:db8::25", '6'},
      {nul("mx6") + '6' + port + nul("ipv6:::ffff:192.0.2.1"), "::ffff:192.0.2.1", '6'},
      {nul("mx6") + '6' + port + nul("IPV6:2001:db8::1"), "2001:db8::1", '6'},
      {nul("mx6") + '6' + port + nul("IPv6"), "IPv6", '6'},  // no tag without its colon
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    MilterPeer peer;
    ASSERT_TRUE(peer.deliver(milter_packet('C', c.payload)));
    // With no connect handler set, each connect is answered with continue.
    EXPECT_EQ(peer.take_replies(), codes("c"));
    EXPECT_EQ(peer.conn().connect_address, c.address);
    EXPECT_EQ(peer.conn().connect_family, c.family);
  }
}

TEST(MilterConnect, MalformedConnectChangesNothing) {
  // These payloads are cut short before the host's NUL, before the family byte, and inside the
  // port.
  const std::string payloads[] = {
      "no-nul-at-all",
      nul("host"),
      nul("host") + "4\x00",
  };
  for (const std::string& payload : payloads) {
    MilterPeer peer;
    int calls = 0;
    peer.table.connect = [&](MilterConnection&, const ConnectInfo&) {
      ++calls;
      return MilterResponse::Continue;
    };
    // A valid connect comes first, so the test can see that the malformed one leaves this address
    // and family in place.
    ASSERT_TRUE(peer.deliver(
        milter_packet('C', nul("a") + '4' + std::string("\0\1", 2) + nul("192.0.2.9"))));
    ASSERT_TRUE(peer.deliver(milter_packet('C', payload)));
    // Each malformed connect is still answered with continue, but the handler is not called for
    // it.
    EXPECT_EQ(peer.take_replies(), codes("cc"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(peer.conn().connect_address, "192.0.2.9");
    EXPECT_EQ(peer.conn().connect_family, '4');
  }
}

TEST(MilterConnect, HandlerReceivesTheParsedSlices) {
  MilterPeer peer;
  ConnectInfo seen;
  std::string host_name;
  // The host name is copied into an owned string inside the handler. The handler's Accept becomes
  // the single reply a.
  peer.table.connect = [&](MilterConnection&, const ConnectInfo& info) {
    seen = info;
    host_name = std::string(info.host_name);
    return MilterResponse::Accept;
  };
  ASSERT_TRUE(peer.deliver(milter_packet(
      'C', nul("client.example") + '6' + std::string("\x01\xBB", 2) + nul("2001:db8::25"))));
  EXPECT_EQ(peer.take_replies(), codes("a"));
  EXPECT_EQ(host_name, "client.example");
  EXPECT_EQ(seen.port, 443);
  EXPECT_EQ(seen.family, '6');
}

TEST(MilterEnvelope, HeloMailAndRcptArguments) {
  MilterPeer peer;
  // HELO drops only one trailing NUL, so a doubled NUL leaves one in the name, and an unterminated
  // name is kept whole.
  ASSERT_TRUE(peer.deliver(milter_packet('H', std::string("helo.one\0\0", 10))));
  EXPECT_EQ(peer.conn().helo, std::string("helo.one\0", 9)) << "only one NUL is removed";
  ASSERT_TRUE(peer.deliver(milter_packet('H', "helo.two")));
  EXPECT_EQ(peer.conn().helo, "helo.two");
  ASSERT_TRUE(peer.deliver(milter_packet('M', "<bare@example.org>")));
  EXPECT_EQ(peer.conn().sender, "<bare@example.org>");
  // MAIL and RCPT keep the argument up to its first NUL, dropping the ESMTP parameters after it.
  // An empty payload gives an empty sender or recipient, and recipients build up in arrival order.
  ASSERT_TRUE(
      peer.deliver(milter_packet('M', std::string("<s@example.org>\0BODY=8BITMIME\0", 30))));
  EXPECT_EQ(peer.conn().sender, "<s@example.org>");
  ASSERT_TRUE(peer.deliver(milter_packet('M')));
  EXPECT_EQ(peer.conn().sender, "");
  ASSERT_TRUE(peer.deliver(milter_packet('R')));
  ASSERT_TRUE(peer.deliver(milter_packet('R', std::string("<r@example.net>\0NOTIFY=NEVER\0", 29))));
  EXPECT_EQ(peer.conn().recipients, (std::vector<std::string>{"", "<r@example.net>"}));
  // With no handlers set, all seven envelope commands are answered with continue.
  EXPECT_EQ(peer.take_replies(), codes("ccccccc"));
}

// An empty HELO name is a HELO that was sent, unlike none at all; both last
// across messages.
TEST(MilterEnvelope, EmptyHeloIsKeptApartFromNoHelo) {
  MilterPeer peer;
  EXPECT_FALSE(peer.conn().helo_received);
  // MAIL and SMFIC_QUIT_NC leave helo_received unset; only an H command sets it.
  ASSERT_TRUE(peer.deliver(milter_packet('M', nul("<a@example.org>")) + milter_packet('K')));
  EXPECT_FALSE(peer.conn().helo_received);
  ASSERT_TRUE(peer.deliver(milter_packet('H', nul(""))));
  EXPECT_TRUE(peer.conn().helo_received);
  EXPECT_EQ(peer.conn().helo, "");
  // SMFIC_QUIT_NC and a new MAIL leave both the flag and the empty name in place.
  ASSERT_TRUE(peer.deliver(milter_packet('K') + milter_packet('M', nul("<b@example.org>"))));
  EXPECT_TRUE(peer.conn().helo_received);
  EXPECT_EQ(peer.take_replies(), codes("ccc"));
}

TEST(MilterEnvelope, HandlersAnswerInsteadOfContinue) {
  MilterPeer peer;
  std::vector<std::string> seen;
  peer.table.helo = [&](MilterConnection&, std::string_view text) {
    seen.push_back(cat("helo ", text));
    return MilterResponse::TempFail;
  };
  peer.table.envfrom = [&](MilterConnection&, std::string_view text) {
    seen.push_back(cat("from ", text));
    return MilterResponse::Accept;
  };
  peer.table.envrcpt = [&](MilterConnection&, std::string_view text) {
    seen.push_back(cat("rcpt ", text));
    return MilterResponse::TempFail;
  };
  peer.table.header = [&](MilterConnection&, std::string_view name, std::string_view value) {
    seen.push_back(cat("header ", name, ": ", value));
    return MilterResponse::Accept;
  };
  peer.table.eoh = [&](MilterConnection&) {
    seen.push_back("eoh");
    return MilterResponse::TempFail;
  };
  peer.table.body = [&](MilterConnection&, Bytes chunk) {
    seen.push_back(cat("body ", as_text(chunk)));
    return MilterResponse::Accept;
  };
  // One delivery carries all six commands. Each handler's response replaces the default continue,
  // giving t, a, t, a, t, a in order. The header handler gets the name and the value split at
  // their NULs.
  ASSERT_TRUE(peer.deliver(milter_packet('H', nul("h")) + milter_packet('M', nul("<f>")) +
                           milter_packet('R', nul("<r>")) +
                           milter_packet('L', nul("Subject") + nul("hi")) + milter_packet('N') +
                           milter_packet('B', "chunk")));
  EXPECT_EQ(peer.take_replies(), codes("tatata"));
  EXPECT_EQ(seen, (std::vector<std::string>{"helo h", "from <f>", "rcpt <r>", "header Subject: hi",
                                            "eoh", "body chunk"}));
}

TEST(MilterMacros, RecognisedNamesInBothForms) {
  struct Case {
    std::string name;
    MacroSlot slot;
  };
  // Each slot accepts both the braced and the bare form of its name, except the queue id, which is
  // recognised only as bare i.
  const Case cases[] = {
      {"{client_addr}", MacroSlot::ClientAddr},
      {"client_addr", MacroSlot::ClientAddr},
      {"{client_name}", MacroSlot::ClientName},
      {"client_name", MacroSlot::ClientName},
      {"{mail_addr}", MacroSlot::MailAddr},
      {"mail_addr", MacroSlot::MailAddr},
      {"{rcpt_addr}", MacroSlot::RcptAddr},
      {"rcpt_addr", MacroSlot::RcptAddr},
      {"i", MacroSlot::QueueId},
      {"{daemon_name}", MacroSlot::DaemonName},
      {"daemon_name", MacroSlot::DaemonName},
      {"{auth_type}", MacroSlot::AuthType},
      {"auth_type", MacroSlot::AuthType},
      {"{auth_authen}", MacroSlot::AuthAuthen},
      {"auth_authen", MacroSlot::AuthAuthen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MilterPeer peer;
    // A macro payload starts with the letter of its stage, followed by NUL-terminated name and
    // value pairs.
    ASSERT_TRUE(peer.deliver(milter_packet('D', "C" + nul(c.name) + nul("value-1"))));
    EXPECT_EQ(peer.conn().macro(c.slot), "value-1");
    EXPECT_TRUE(peer.take_output().empty()) << "SMFIC_MACRO gets no answer";
  }
}

// Sendmail sends {client_addr} with the IPv6 tag as well; only the client
// address loses it, and the handler gets the bare connect address too.
TEST(MilterMacros, ClientAddressLosesSendmailsIpv6Tag) {
  MilterPeer peer;
  std::string handler_address;
  peer.table.connect = [&](MilterConnection&, const ConnectInfo& info) {
    handler_address = std::string(info.address);
    return MilterResponse::Continue;
  };
  // Both the {client_addr} value and the connect address lose the IPv6: tag, while {client_name}
  // keeps it. The unrecognised j pair is skipped.
  ASSERT_TRUE(peer.deliver(
      milter_packet('D', "C" + nul("{client_addr}") + nul("IPv6:2001:db8::25") +
                             nul("{client_name}") + nul("IPv6:name") + nul("j") + nul("x")) +
      milter_packet('C', nul("[IPv6:2001:db8::25]") + '6' + std::string("\x00\x19", 2) +
                             nul("IPv6:2001:db8::25"))));
  EXPECT_EQ(peer.conn().macro(MacroSlot::ClientAddr), "2001:db8::25");
  EXPECT_EQ(peer.conn().macro(MacroSlot::ClientName), "IPv6:name");
  EXPECT_EQ(peer.conn().connect_address, "2001:db8::25");
  EXPECT_EQ(handler_address, "2001:db8::25");
  // A lower-case tag is removed too, so ipv6:::1 becomes ::1.
  ASSERT_TRUE(peer.deliver(milter_packet('D', "C" + nul("client_addr") + nul("ipv6:::1"))));
  EXPECT_EQ(peer.conn().macro(MacroSlot::ClientAddr), "::1");
}

TEST(MilterMacros, UnrecognisedAndWronglyCasedNamesAreIgnored) {
  MilterPeer peer;
  // Each of these names misses every slot: braces on i, a capital I, a capital letter in
  // Client_Addr, the unknown j, and a missing closing brace. So every slot stays empty.
  ASSERT_TRUE(peer.deliver(milter_packet(
      'D', "E" + nul("{i}") + nul("braced") + nul("I") + nul("upper") + nul("{Client_Addr}") +
               nul("x") + nul("j") + nul("host") + nul("{client_addr") + nul("y"))));
  for (const std::string& value : peer.conn().macros) EXPECT_EQ(value, "");
  // The same bare i under stage M is recognised.
  ASSERT_TRUE(peer.deliver(milter_packet('D', "M" + nul("i") + nul("4F2A1"))));
  EXPECT_EQ(peer.conn().macro(MacroSlot::QueueId), "4F2A1");
}

TEST(MilterMacros, PairsAreReadUntilANameLacksItsNul) {
  MilterPeer peer;
  // The later value of a repeated name wins; the last value may end without
  // a NUL; a name without NUL stops reading.
  ASSERT_TRUE(peer.deliver(milter_packet(
      'D', "C" + nul("{daemon_name}") + nul("first") + nul("{client_addr}") + nul("192.0.2.1") +
               nul("{daemon_name}") + nul("second") + nul("{auth_type}") + "PLAIN")));
  EXPECT_EQ(peer.conn().macro(MacroSlot::DaemonName), "second");
  EXPECT_EQ(peer.conn().macro(MacroSlot::ClientAddr), "192.0.2.1");
  EXPECT_EQ(peer.conn().macro(MacroSlot::AuthType), "PLAIN");
  // The trailing {client_addr} lacks its NUL, so reading stops there and the earlier address
  // stays.
  ASSERT_TRUE(peer.deliver(
      milter_packet('D', "C" + nul("{client_name}") + nul("c.example") + "{client_addr}")));
  EXPECT_EQ(peer.conn().macro(MacroSlot::ClientName), "c.example");
  EXPECT_EQ(peer.conn().macro(MacroSlot::ClientAddr), "192.0.2.1");
  ASSERT_TRUE(peer.deliver(milter_packet('D', "C" + nul("{client_name}"))));
  EXPECT_EQ(peer.conn().macro(MacroSlot::ClientName), "") << "a name at the end has an empty value";
  // An empty payload and a stage letter with no pairs are both accepted and change no slot.
  ASSERT_TRUE(peer.deliver(milter_packet('D')));
  ASSERT_TRUE(peer.deliver(milter_packet('D', "C")));
  EXPECT_EQ(peer.conn().macro(MacroSlot::DaemonName), "second");
  EXPECT_TRUE(peer.take_output().empty());
}

TEST(MilterCommands, IgnoredCommandsAreAnsweredContinue) {
  LogCapture capture;
  MilterPeer peer;
  // Known but ignored commands and codes with no meaning, including NUL, 0x7F and 0xFF, each get
  // continue and one log line.
  const char ignored[] = {'T', 'U', 'F', 'S', 'Z', 'a', '\0', '\x7F', '\xFF'};
  std::string wire;
  for (char command : ignored) wire += milter_packet(command, "payload");
  ASSERT_TRUE(peer.deliver(wire));
  EXPECT_EQ(peer.take_replies(), codes("ccccccccc"));
  const auto texts = capture.take_texts();
  ASSERT_EQ(texts.size(), std::size(ignored));
  // Known codes are logged by their SMFIC name, and others as two upper-case hex digits. Here no
  // connect was seen, and the client appears as unknown[local].
  EXPECT_EQ(texts[0], "milter: ignored SMFIC_DATA from unknown[local], answered SMFIR_CONTINUE");
  EXPECT_EQ(texts[1], "milter: ignored SMFIC_UNKNOWN from unknown[local], answered SMFIR_CONTINUE");
  EXPECT_EQ(texts[4], "milter: ignored command 0x5A from unknown[local], answered SMFIR_CONTINUE");
  EXPECT_EQ(texts[8], "milter: ignored command 0xFF from unknown[local], answered SMFIR_CONTINUE");
}

TEST(MilterCommands, MacroAbortAndQuitNcGetNoAnswer) {
  MilterPeer peer;
  int aborts = 0;
  peer.table.abort = [&](MilterConnection& connection) {
    ++aborts;
    EXPECT_EQ(connection.sender, "<f@example.org>") << "abort runs before the reset";
  };
  ASSERT_TRUE(peer.deliver(milter_packet('M', nul("<f@example.org>"))));
  EXPECT_EQ(peer.take_replies(), codes("c"));
  // The macro, SMFIC_ABORT and SMFIC_QUIT_NC commands write nothing. The abort handler runs once
  // across them and still sees the sender, which is empty afterwards.
  ASSERT_TRUE(peer.deliver(milter_packet('D', "M" + nul("i") + nul("Q1")) + milter_packet('A') +
                           milter_packet('K')));
  EXPECT_TRUE(peer.take_output().empty());
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(peer.conn().sender, "");
}

TEST(MilterCommands, QuitClosesWithoutAnswer) {
  MilterPeer peer;
  const int descriptor = peer.descriptor;
  // The H command after SMFIC_QUIT is never dispatched: delivery reports the close, the descriptor
  // is closed exactly once, and nothing is written.
  EXPECT_FALSE(peer.deliver(milter_packet('Q') + milter_packet('H', "after-quit")));
  EXPECT_FALSE(peer.open());
  EXPECT_EQ(peer.closed, (std::vector<int>{descriptor}));
  EXPECT_TRUE(peer.take_output().empty());
}

TEST(MilterCommands, QuitNcKeepsConnectionLevelData) {
  MilterPeer peer;
  // A full first message: negotiation, connect-stage macros, connect, HELO, message macros, MAIL,
  // RCPT and a header, ended by SMFIC_QUIT_NC.
  ASSERT_TRUE(peer.deliver(
      optneg(6, 0x1FF, 0x1FFFFF) +
      milter_packet('D', "C" + nul("{daemon_name}") + nul("mta") + nul("{client_addr}") +
                             nul("192.0.2.1") + nul("{client_name}") + nul("c.example") +
                             nul("{auth_type}") + nul("LOGIN")) +
      milter_packet('C', nul("c.example") + '4' + std::string("\0\x19", 2) + nul("192.0.2.1")) +
      milter_packet('H', nul("helo.example")) +
      milter_packet('D', "M" + nul("i") + nul("Q1") + nul("{mail_addr}") + nul("f@example.org")) +
      milter_packet('M', nul("<f@example.org>")) +
      milter_packet('D', "R" + nul("{rcpt_addr}") + nul("r@example.net")) +
      milter_packet('R', nul("<r@example.net>")) + milter_packet('L', nul("Subject") + nul("x")) +
      milter_packet('K')));
  peer.take_output();
  const MilterConnection& c = peer.conn();
  // SMFIC_QUIT_NC clears what belongs to the message: the mail, recipient and queue-id macros, the
  // stored headers and their byte count, the sender and the recipients.
  EXPECT_EQ(c.macro(MacroSlot::MailAddr), "");
  EXPECT_EQ(c.macro(MacroSlot::RcptAddr), "");
  EXPECT_EQ(c.macro(MacroSlot::QueueId), "");
  EXPECT_TRUE(c.headers.empty());
  EXPECT_EQ(c.header_bytes, 0u);
  EXPECT_EQ(c.sender, "");
  EXPECT_TRUE(c.recipients.empty());
  // What belongs to the connection survives: the connect-stage macros, the connect address and
  // family, and the negotiated flags.
  EXPECT_EQ(c.macro(MacroSlot::DaemonName), "mta");
  EXPECT_EQ(c.macro(MacroSlot::ClientAddr), "192.0.2.1");
  EXPECT_EQ(c.macro(MacroSlot::ClientName), "c.example");
  EXPECT_EQ(c.macro(MacroSlot::AuthType), "LOGIN");
  EXPECT_EQ(c.connect_address, "192.0.2.1");
  EXPECT_EQ(c.connect_family, '4');
  EXPECT_EQ(c.actions, 0x11u);
  EXPECT_EQ(c.protocol, 0x10u);
  // A new connect without HELO keeps the previous HELO name.
  ASSERT_TRUE(peer.deliver(
      milter_packet('C', nul("d.example") + '6' + std::string("\0\x19", 2) + nul("2001:db8::2"))));
  EXPECT_EQ(peer.conn().helo, "helo.example");
  EXPECT_EQ(peer.conn().connect_address, "2001:db8::2");
  EXPECT_EQ(peer.conn().connect_family, '6');
}

// What the end-of-message handler is told of authentication comes from the
// macros sent for that message only: Postfix and Sendmail send {auth_type}
// and {auth_authen} with MAIL FROM when the session authenticated and leave
// them out otherwise (a failed AUTH sets nothing), while the slots outlive
// the message. Sequences as Postfix sends them, with a reused milter
// connection (SMFIC_QUIT_NC, as Sendmail reuses one) between sessions.
TEST(MilterMacros, AuthenticationCountsOnlyForTheMessageItWasSentWith) {
  // Each session repeats this sequence of connect-stage macros, SMFIC_CONNECT and HELO. It carries
  // no auth macros, so authentication can only come from a message's M stage.
  const std::string connect =
      milter_packet('D', "C" + nul("j") + nul("mx.example") + nul("{daemon_name}") +
                             nul("mx.example") + nul("{client_addr}") + nul("192.0.2.1")) +
      milter_packet('C', nul("c.example") + '4' + std::string("\0\x19", 2) + nul("192.0.2.1")) +
      milter_packet('H', nul("c.example"));
  // Builds one message: its M-stage macros, with the auth pairs only when given, then MAIL, RCPT
  // and SMFIC_BODYEOB, which runs the end-of-message handler.
  const auto mail = [](std::string_view auth_type, std::string_view auth_authen) {
    std::string macros = "M" + nul("{mail_addr}") + nul("f@example.org");
    if (!auth_type.empty()) macros += nul("{auth_type}") + nul(auth_type);
    if (!auth_authen.empty()) macros += nul("{auth_authen}") + nul(auth_authen);
    return milter_packet('D', macros) + milter_packet('M', nul("<f@example.org>")) +
           milter_packet('R', nul("<r@example.net>")) + milter_packet('E');
  };
  struct Seen {
    std::string auth_type;
    std::string auth_authen;
    bool operator==(const Seen&) const = default;
  };
  const struct {
    std::string name;
    std::string session;
    std::vector<Seen> expected;
  } cases[] = {
      {"authenticated, two messages in one session",
       connect + mail("PLAIN", "alice") + mail("PLAIN", "alice"),
       {{"PLAIN", "alice"}, {"PLAIN", "alice"}}},
      {"authenticated, then a session that is not",
       connect + mail("PLAIN", "alice") + milter_packet('K') + connect + mail("", ""),
       {{"PLAIN", "alice"}, {"", ""}}},
      {"failed AUTH, then a message", connect + mail("", ""), {{"", ""}}},
      {"not authenticated, then a session that is",
       connect + mail("", "") + milter_packet('K') + connect + mail("LOGIN", "bob"),
       {{"", ""}, {"LOGIN", "bob"}}},
      {"an aborted authenticated message, then one that is not",
       connect + milter_packet('D', "M" + nul("{auth_type}") + nul("PLAIN")) +
           milter_packet('M', nul("<f@example.org>")) + milter_packet('A') + mail("", ""),
       {{"", ""}}},
      {"only the user name", connect + mail("", "carol"), {{"", "carol"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MilterPeer peer;
    std::vector<Seen> seen;
    peer.table.eom = testing::immediate_eom([&seen](const MessageView& message) {
      seen.push_back({std::string(message.auth_type), std::string(message.auth_authen)});
      return testing::plain_answer(MessageResponse::Accept);
    });
    // Protocol 0 is offered, so every case runs with no protocol flags negotiated.
    ASSERT_TRUE(peer.deliver(optneg(6, 0x1FF, 0) + c.session));
    // Each SMFIC_BODYEOB adds one entry. In the aborted case only the later message reaches the
    // handler, and the auth_type sent with the aborted one is not carried over.
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(MilterCommands, CommandsAreAcceptedInAnyOrder) {
  MilterPeer peer;
  // Commands out of the usual order are still dispatched. End of body before any message gets a
  // with an empty payload, RCPT and a late HELO get continue, and a late negotiation still gets
  // its reply.
  ASSERT_TRUE(peer.deliver(milter_packet('E') + milter_packet('R', nul("<r>")) +
                           milter_packet('H', nul("late.example")) + optneg(6, 0x1FF, 0x1FFFFF)));
  const auto replies = peer.take_replies();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], (Reply{'a', ""}));
  EXPECT_EQ(replies[1], (Reply{'c', ""}));
  EXPECT_EQ(replies[2], (Reply{'c', ""}));
  EXPECT_EQ(replies[3].code, 'O');
}

TEST(MilterNames, CommandAndResponseNames) {
  EXPECT_EQ(milter_command_name('O'), "SMFIC_OPTNEG");
  EXPECT_EQ(milter_command_name('K'), "SMFIC_QUIT_NC");
  EXPECT_EQ(milter_command_name('E'), "SMFIC_BODYEOB");
  // A code with no name is shown as the word command followed by two hex digits.
  EXPECT_EQ(milter_command_name(0x00), "command 0x00");
  EXPECT_EQ(milter_response_name(MilterResponse::InsHeader), "SMFIR_INSHEADER");
  EXPECT_EQ(milter_response_name(MilterResponse::TempFail), "SMFIR_TEMPFAIL");
}

}  // namespace
}  // namespace tessvane
