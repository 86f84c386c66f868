// Dispatch of milter commands: one handler per command, each returning
// whether the connection is still open.

#include "milter/codec.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <utility>

#include "base/text.h"
#include "log/logger.h"
#include "milter/peer_label.h"
#include "milter/pending_verdict.h"

namespace tessvane {

namespace {

// Terminator of the strings packed into command payloads.
constexpr std::byte kNul{0};

using CommandHandler = bool (*)(MilterHost&, MilterConnection&, Bytes payload);

// The one place where the codec turns an exhausted allocator into a value.
template <typename Fn>
Status guard_memory(Fn&& fn) noexcept {
  try {
    // Only bad_alloc is caught and turned into a value. An empty Status tests true, which is the
    // test store_copy applies.
    std::forward<Fn>(fn)();
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
  return {};
}

// Replaces a stored string; when the copy cannot be made the field is empty.
bool store_copy(std::string& field, std::string_view text) noexcept {
  if (guard_memory([&] { field.assign(text); })) return true;
  // Emptying the field keeps a failed copy from leaving the earlier value behind. An empty macro
  // slot reads as absent.
  field = std::string();
  return false;
}

// Sendmail writes an IPv6 client as "IPv6:2001:db8::25", in the connect
// packet and in {client_addr}; every later step wants the bare address.
std::string_view bare_client_address(std::string_view address) noexcept {
  constexpr std::string_view kIpv6Tag = "IPv6:";
  // The match ignores case: "IPv6:2001:db8::25" and "ipv6:2001:db8::25" both give "2001:db8::25",
  // and an IPv4 address passes unchanged.
  return istarts_with(address, kIpv6Tag) ? address.substr(kIpv6Tag.size()) : address;
}

std::string& slot(MilterConnection& connection, MacroSlot which) noexcept {
  // MacroSlot values 0 to 7 index the eight-string array directly.
  return connection.macros[static_cast<std::size_t>(which)];
}

bool answer(MilterHost& host, MilterConnection& connection, MilterResponse response) {
  return send_reply_code(host, connection, response);
}

// A step negotiated without reply (SMFIP_NR_*) is not answered: the MTA has
// already gone on as if it had been answered SMFIR_CONTINUE.
bool answer_step(MilterHost& host, MilterConnection& connection, MilterCommand step,
                 MilterResponse response) {
  // no_reply_flag gives the SMFIP_NR bit of this command. When that bit was negotiated, nothing is
  // sent and true reports the connection still open.
  if ((connection.protocol & no_reply_flag(static_cast<std::uint8_t>(step))) != 0) return true;
  return answer(host, connection, response);
}

// Calls the handler when installed, else answers SMFIR_CONTINUE.
template <typename Handler, typename... Args>
bool answer_from(MilterHost& host, MilterConnection& connection, MilterCommand step,
                 const Handler& handler, Args&&... args) {
  // A handler that is not set yields Continue, so every step still gets its usual answer.
  const MilterResponse response =
      handler ? handler(connection, std::forward<Args>(args)...) : MilterResponse::Continue;
  return answer_step(host, connection, step, response);
}

std::string peer_text(const MilterConnection& connection) {
  return peer_text(peer_identity(connection), PeerTextForm::Sanitized);
}

std::string command_text(MilterCommand command) {
  return milter_command_name(static_cast<std::uint8_t>(command));
}

// A value too long to keep is refused whole: keeping a cut copy could change
// a verdict. The message names the command, and for a macro the macro too;
// it is formed only when the value is refused, since every value of every
// message passes here.
bool fits_or_close(MilterHost& host, MilterConnection& connection, MilterCommand command,
                   std::string_view value, std::string_view macro_name = {}) {
  // A value of exactly kMaxKeptValue bytes is still kept.
  if (value.size() <= kMaxKeptValue) return true;
  if (log_enabled(Severity::Warning)) {
    log_message(Severity::Warning,
                cat("dropping connection from ", peer_text(connection), ": ",
                    command_text(command), macro_name.empty() ? "" : " ", macro_name,
                    " value of ", value.size(), " bytes, over the ", kMaxKeptValue,
                    "-byte limit"));
  }
  // The failure is counted before the close. Returning false tells every caller that the
  // connection is gone.
  host.counters().connections.protocol_failures.add();
  host.close_connection(connection.descriptor());
  return false;
}

bool handle_optneg(MilterHost& host, MilterConnection& connection, Bytes payload) {
  // A packet too short for the three words closes the connection without a reply.
  if (payload.size() < kOptNegPayloadMin) {
    host.counters().connections.protocol_failures.add();
    host.close_connection(connection.descriptor());
    return false;
  }
  // Starting at offset 4 skips the version. The two unchecked dereferences rely on
  // kOptNegPayloadMin covering the version and both words.
  ByteReader reader(payload, 4);  // the offered version is not examined
  const std::uint32_t actions = *reader.read_u32_be();
  const std::uint32_t protocol = *reader.read_u32_be();
  const NegotiationMasks masks = host.negotiation();
  // Only bits offered by the MTA and allowed by the host survive: actions 0x1FF under mask 0x11
  // leave 0x11.
  connection.actions = actions & masks.actions;
  connection.protocol = protocol & masks.protocol;
  // 13 bytes: the response byte and three 4-byte words. The rest is zero until the loop fills it.
  std::array<std::byte, 13> body{static_cast<std::byte>(MilterResponse::OptNeg)};
  const std::array<std::uint32_t, 3> words = {masks.version, connection.actions,
                                              connection.protocol};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto word = u32_be(words[i]);
    // Word i lands at offset 1 + 4i, that is 1, 5 and 9.
    std::copy(word.begin(), word.end(), body.begin() + static_cast<std::ptrdiff_t>(1 + 4 * i));
  }
  return send_reply(host, connection, body);
}

// macros_of_message is a uint8_t, so at most eight slots can each have a bit.
static_assert(kMacroSlotCount <= 8, "macros_of_message holds one bit per slot");

std::optional<MacroSlot> macro_slot(std::string_view name) noexcept {
  struct Name {
    std::string_view text;
    MacroSlot slot;
  };
  // A linear search over 15 entries. Braced and bare forms map to the same slot, but the queue id
  // is matched only as the bare "i".
  static constexpr Name kNames[] = {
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
  for (const Name& entry : kNames) {
    if (entry.text == name) return entry.slot;
  }
  return std::nullopt;
}

// The pairs are applied in packet order, so a name given twice keeps its
// later value. The packet itself is the collection: walking it again needs no
// memory, so applying while walking behaves exactly like collecting first
// without holding a list whose size the peer chooses.
bool handle_macro(MilterHost& host, MilterConnection& connection, Bytes payload) {
  ByteReader reader(payload);
  // A packet without even the command byte is ignored. No macro packet is answered here.
  if (!reader.skip(1)) return true;  // the command the macros belong to
  // read_until fails once no NUL remains, so a trailing name with no terminator is dropped. The
  // last value may run to the end of the packet without a NUL.
  while (const std::optional<Bytes> name = reader.read_until(kNul)) {
    const Bytes value = reader.read_until_or_end(kNul);
    const std::optional<MacroSlot> which = macro_slot(as_text(*name));
    // Unrecognised names are neither stored nor size-checked, so their length never closes a
    // connection.
    if (!which) continue;
    const std::string_view text =
        *which == MacroSlot::ClientAddr ? bare_client_address(as_text(value)) : as_text(value);
    if (!fits_or_close(host, connection, MilterCommand::Macro, text, as_text(*name))) {
      return false;
    }
    // On memory failure the slot has just been emptied. The remaining pairs are not applied, but
    // the connection stays open.
    if (!store_copy(slot(connection, *which), text)) break;
    // Marks the slot as sent for this message; AuthType, slot 6, sets bit 0x40.
    connection.macros_of_message |= static_cast<std::uint8_t>(1U << static_cast<unsigned>(*which));
  }
  return true;
}

bool handle_connect(MilterHost& host, MilterConnection& connection, Bytes payload) {
  ByteReader reader(payload);
  const std::optional<Bytes> host_name = reader.read_until(kNul);
  // A connect packet with no NUL after the host name, or fewer than the three bytes of family and
  // port, is answered Continue with nothing stored and no handler called.
  if (!host_name || reader.remaining() < 3)
    return answer_step(host, connection, MilterCommand::Connect, MilterResponse::Continue);
  const auto family = static_cast<char>(*reader.read_u8());
  const std::uint16_t port = *reader.read_u16_be();
  const std::string_view address = bare_client_address(as_text(reader.read_until_or_end(kNul)));
  // Any family byte other than '4', '6' or 'L' is kept as 'U'.
  const char stored_family = family == '4' || family == '6' || family == 'L' ? family : 'U';
  if (!fits_or_close(host, connection, MilterCommand::Connect, address)) return false;
  // If the copy fails the stored address is empty, yet the handler still receives the address
  // viewed from the packet.
  store_copy(connection.connect_address, address);
  connection.connect_family = stored_family;
  const ConnectInfo info{as_text(*host_name), address, port, stored_family};
  return answer_from(host, connection, MilterCommand::Connect, host.handlers().connect, info);
}

bool handle_helo(MilterHost& host, MilterConnection& connection, Bytes payload) {
  std::string_view helo = as_text(payload);
  // Only one trailing NUL is removed.
  if (!helo.empty() && helo.back() == '\0') helo.remove_suffix(1);
  if (!fits_or_close(host, connection, MilterCommand::Helo, helo)) return false;
  // A failed copy leaves helo_received false, so an empty helo then means a HELO not seen.
  connection.helo_received = store_copy(connection.helo, helo);
  return answer_from(host, connection, MilterCommand::Helo, host.handlers().helo, helo);
}

std::string_view first_argument(Bytes payload) noexcept {
  ByteReader reader(payload);
  // Only the address up to the first NUL is taken; any ESMTP arguments after it are ignored.
  return as_text(reader.read_until_or_end(kNul));
}

bool handle_mail(MilterHost& host, MilterConnection& connection, Bytes payload) {
  const std::string_view sender = first_argument(payload);
  if (!fits_or_close(host, connection, MilterCommand::Mail, sender)) return false;
  store_copy(connection.sender, sender);
  return answer_from(host, connection, MilterCommand::Mail, host.handlers().envfrom, sender);
}

bool recipient_fits(const MilterConnection& connection, std::string_view recipient) noexcept {
  // The byte total includes the new recipient. With 99 kept recipients totalling 16000 bytes, a
  // 500-byte one gives 16500, over 16384, so it is not kept.
  if (connection.recipients.size() >= kMaxKeptRecipients) return false;
  std::size_t bytes = recipient.size();
  for (const std::string& kept : connection.recipients) bytes += kept.size();
  return bytes <= kMaxKeptRecipientBytes;
}

bool handle_rcpt(MilterHost& host, MilterConnection& connection, Bytes payload) {
  const std::string_view recipient = first_argument(payload);
  // A recipient over the limits, or one whose copy fails, is simply not kept. It is still
  // answered, and it never closes the connection.
  if (recipient_fits(connection, recipient)) {
    (void)guard_memory([&] { connection.recipients.emplace_back(recipient); });
  }
  return answer_from(host, connection, MilterCommand::Rcpt, host.handlers().envrcpt, recipient);
}

// A configured limit of 0 (none), and any larger than the ceiling, is the ceiling.
std::uint64_t within_ceiling(std::uint64_t limit, std::uint64_t ceiling) noexcept {
  // A limit of 0 gives 10000 headers, 20000 gives 10000, and 50 stays 50.
  return limit == 0 ? ceiling : std::min(limit, ceiling);
}

bool header_limit_hit(const MilterConnection& connection, std::uint64_t size) noexcept {
  const std::uint64_t max_headers =
      within_ceiling(connection.limits.max_headers, kHeaderCountCeiling);
  const std::uint64_t max_bytes =
      within_ceiling(connection.limits.max_header_bytes, kHeaderBytesCeiling);
  if (connection.headers.size() >= max_headers) return true;
  // This is the subtraction form of header_bytes + size > max_bytes, and it cannot overflow.
  // Checking size > max_bytes first keeps max_bytes - size from wrapping. With max 1000, 900
  // stored and size 150: 900 > 850, so the limit is hit.
  return size > max_bytes || connection.header_bytes > max_bytes - size;
}

void store_header(MilterConnection& connection, std::string_view name, std::string_view value) {
  const std::uint64_t size = name.size() + value.size();
  if (header_limit_hit(connection, size)) {
    // Once set, handle_header stores no further header and handle_eom answers TempFail.
    connection.header_limit_reached = true;
    if (log_enabled(Severity::Warning)) {
      log_message(Severity::Warning,
                  cat("header limit reached (", connection.headers.size(), " headers, ",
                      connection.header_bytes, " bytes) from ", peer_text(connection),
                      ": message will not be authenticated"));
    }
    return;
  }
  const Status stored = guard_memory([&] {
    connection.headers.push_back(HeaderField{std::string(name), std::string(value), true});
  });
  if (!stored) {
    // A header that could not be stored also marks the block as incomplete, so the message is not
    // judged on partial headers.
    connection.header_limit_reached = true;
    if (log_enabled(Severity::Err)) {
      log_message(Severity::Err,
                  cat("header accumulation failed: error.", error_name(stored.error())));
    }
    return;
  }
  // The byte count grows only after the header was actually stored.
  connection.header_bytes += size;
}

bool handle_header(MilterHost& host, MilterConnection& connection, Bytes payload) {
  ByteReader reader(payload);
  const std::optional<Bytes> name = reader.read_until(kNul);
  // A header without a NUL after its name is answered Continue and neither stored nor passed on.
  if (!name) return answer_step(host, connection, MilterCommand::Header, MilterResponse::Continue);
  const std::string_view value = as_text(reader.read_until_or_end(kNul));
  // The header handler is still called after the limit was reached; only storing stops.
  if (!connection.header_limit_reached) store_header(connection, as_text(*name), value);
  return answer_from(host, connection, MilterCommand::Header, host.handlers().header,
                     as_text(*name), value);
}

bool handle_eoh(MilterHost& host, MilterConnection& connection, Bytes) {
  return answer_from(host, connection, MilterCommand::Eoh, host.handlers().eoh);
}

bool handle_body(MilterHost& host, MilterConnection& connection, Bytes payload) {
  return answer_from(host, connection, MilterCommand::Body, host.handlers().body, payload);
}

bool answer_message(MilterHost& host, MilterConnection& connection, MilterResponse response) {
  // reset_message runs only while the connection is open. After a false answer it is closed and
  // must not be touched.
  if (!answer(host, connection, response)) return false;
  reset_message(connection);
  return true;
}

bool handle_eom(MilterHost& host, MilterConnection& connection, Bytes) {
  // Reaching the header limit answers TempFail before any eom handler could judge an incomplete
  // block.
  if (connection.header_limit_reached) {
    if (log_enabled(Severity::Warning)) {
      log_message(Severity::Warning, cat("tempfail: header block from ", peer_text(connection),
                                         " exceeded MaxHeaders=", connection.limits.max_headers,
                                         "/MaxHeaderBytes=", connection.limits.max_header_bytes,
                                         " and could not be inspected in full"));
    }
    host.counters().tempfail(TempfailCause::HeaderLimit).add();
    return answer_message(host, connection, MilterResponse::TempFail);
  }
  // With no eom handler there is nothing to evaluate, so the message is accepted and reset at
  // once.
  if (!host.handlers().eom) return answer_message(host, connection, MilterResponse::Accept);
  // start_verdict takes over answering and resetting the message; its result is this handler's.
  return start_verdict(host, connection);
}

// While the answer is pending only these commands are taken: each ends the
// message (or the connection), and with it the evaluation.
bool ends_pending_message(std::uint8_t command) noexcept {
  switch (static_cast<MilterCommand>(command)) {
    case MilterCommand::Abort:
    case MilterCommand::QuitNc:
    case MilterCommand::Quit: return true;
    default: return false;
  }
}

bool handle_abort(MilterHost& host, MilterConnection& connection, Bytes) {
  if (const auto& abort = host.handlers().abort) abort(connection);
  // Neither SMFIC_ABORT nor SMFIC_QUIT_NC is answered. Only the per-message data is dropped and
  // the connection stays open.
  reset_message(connection);
  return true;
}

bool handle_quit_nc(MilterHost&, MilterConnection& connection, Bytes) {
  reset_message(connection);
  return true;
}

bool handle_quit(MilterHost& host, MilterConnection& connection, Bytes) {
  // Returning false tells dispatch_input not to consume the packet of a closed connection.
  host.close_connection(connection.descriptor());
  return false;
}

CommandHandler handler_for(std::uint8_t command) noexcept {
  switch (static_cast<MilterCommand>(command)) {
    case MilterCommand::OptNeg: return handle_optneg;
    case MilterCommand::Macro: return handle_macro;
    case MilterCommand::Connect: return handle_connect;
    case MilterCommand::Helo: return handle_helo;
    case MilterCommand::Mail: return handle_mail;
    case MilterCommand::Rcpt: return handle_rcpt;
    case MilterCommand::Header: return handle_header;
    case MilterCommand::Eoh: return handle_eoh;
    case MilterCommand::Body: return handle_body;
    case MilterCommand::BodyEob: return handle_eom;
    case MilterCommand::Abort: return handle_abort;
    case MilterCommand::QuitNc: return handle_quit_nc;
    case MilterCommand::Quit: return handle_quit;
    case MilterCommand::Data:
    // Data and Unknown share the nullptr path with unassigned bytes, so handle_ignored deals with
    // them.
    case MilterCommand::Unknown: break;
  }
  return nullptr;
}

// SMFIC_DATA, SMFIC_UNKNOWN and unassigned bytes are answered (unless
// negotiated without reply) and otherwise ignored; at debug level the trace names what was skipped.
bool handle_ignored(MilterHost& host, MilterConnection& connection, std::uint8_t command) {
  const bool answered = (connection.protocol & no_reply_flag(command)) == 0;
  if (log_enabled(Severity::Debug)) {
    log_message(Severity::Debug,
                cat("milter: ignored ", milter_command_name(command), " from ",
                    peer_text(connection), answered ? ", answered " : ", not answered",
                    answered ? milter_response_name(MilterResponse::Continue) : ""));
  }
  // When no reply is due the result is true with nothing sent; otherwise it is the outcome of the
  // Continue reply.
  return !answered || answer(host, connection, MilterResponse::Continue);
}

}  // namespace

bool dispatch_packet(MilterHost& host, MilterConnection& connection, const MilterPacket& packet) {
  const CommandHandler handler = handler_for(packet.command);
  // Commands without a handler, including unassigned bytes, are handled by handle_ignored.
  if (handler == nullptr) return handle_ignored(host, connection, packet.command);
  return handler(host, connection, packet.payload);
}

bool dispatch_input(MilterHost& host, MilterConnection& connection) {
  for (;;) {
    // A held packet stays at the head of the buffer until finish_verdict clears the flag; until
    // then nothing more is read.
    if (connection.verdict.input_held) return true;
    const Result<std::optional<MilterPacket>> packet = take_packet(connection.input);
    // A failed take means a bad packet length, which closes the connection without a reply.
    if (!packet) {
      host.counters().connections.protocol_failures.add();
      host.close_connection(connection.descriptor());
      return false;
    }
    // No complete packet yet: the bytes stay for the next read.
    if (!*packet) return true;
    if (connection.verdict.pending()) {
      // Any other command waits in the buffer unconsumed, so it is dispatched later in its
      // original order.
      if (!ends_pending_message((*packet)->command)) {
        connection.verdict.input_held = true;
        return true;
      }
      // The verdict is cancelled before the ending command is handled, so that handler never runs
      // beside a pending evaluation.
      cancel_verdict(connection);
      // Replies held back while the evaluation ran (the peer had stopped
      // reading) go on now instead of waiting for the next answer.
      if (connection.output.unsent() > 0 && !connection.write_interest_armed &&
          !flush_replies(host, connection)) {
        return false;
      }
    }
    // A packet is consumed only after its handler returns with the connection still open.
    if (!dispatch_packet(host, connection, **packet)) return false;
    consume_packet(connection.input);
  }
}

}  // namespace tessvane
