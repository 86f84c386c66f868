/*
 * Keeps a connection's peer label, gives the views that log lines and the end-of-message handler
 * read, and clears the per-message data. Each view points into the connection, so it is valid only
 * while the connection lives and the fields it shows stay unchanged.
 */
#include "milter/connection.h"

#include <algorithm>


namespace tessvane {

void MilterConnection::set_peer_label(std::string_view label) noexcept {
  // The label is cut at the 64-byte array: a 70-byte label keeps its first 64 bytes. The length
  // then always fits the uint8_t.
  const std::size_t length = std::min(label.size(), peer_label.size());
  std::copy_n(label.data(), length, peer_label.data());
  peer_label_length = static_cast<std::uint8_t>(length);
}

PeerIdentity peer_identity(const MilterConnection& connection) noexcept {
  const std::string_view name = connection.macro(MacroSlot::DaemonName);
  const std::string_view address = connection.peer_label_text();
  // An absent daemon name or an empty label gives "unknown" or "local", so log lines never show an
  // empty field.
  return {name.empty() ? std::string_view("unknown") : name,
          address.empty() ? std::string_view("local") : address};
}

MessageView message_view(const MilterConnection& connection) noexcept {
  MessageView view;
  view.client_macro = connection.macro(MacroSlot::ClientAddr);
  view.connect_address = connection.connect_address;
  view.connect_family = connection.connect_family;
  // helo is set when a name was stored, or when a HELO arrived but its copy was empty. Otherwise
  // the view keeps its default.
  if (!connection.helo.empty() || connection.helo_received) view.helo = connection.helo;
  view.sender = connection.sender;
  view.queue_id = connection.macro(MacroSlot::QueueId);
  // Auth values come only from macros sent for this message, never from an earlier message's slot.
  view.auth_type = connection.message_macro(MacroSlot::AuthType);
  view.auth_authen = connection.message_macro(MacroSlot::AuthAuthen);
  view.peer = peer_identity(connection);
  view.headers = connection.headers;
  view.may_add_headers = (connection.actions & kSmfifAddHdrs) != 0;
  view.may_change_headers = (connection.actions & kSmfifChgHdrs) != 0;
  return view;
}

void reset_message(MilterConnection& connection) noexcept {
  for (const MacroSlot which : {MacroSlot::MailAddr, MacroSlot::RcptAddr, MacroSlot::QueueId}) {
    connection.macros[static_cast<std::size_t>(which)] = std::string();
  }
  // Assigning a fresh vector, not calling clear(), lets go of the header storage between messages.
  connection.headers = std::vector<HeaderField>();
  connection.sender = std::string();
  connection.recipients = std::vector<std::string>();
  connection.header_bytes = 0;
  connection.header_limit_reached = false;
  connection.macros_of_message = 0;
}

}  // namespace tessvane
