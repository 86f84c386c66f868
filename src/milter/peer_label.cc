/*
 * Turns an accepted socket address into a fixed-size label and formats a peer's name and address
 * for log lines. peer_label checks the length accept gave before reading each family's structure
 * and then lets inet_ntop write the text; from_text cuts any text to the label's capacity.
 */
#include "milter/peer_label.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tessvane {

namespace {

PeerLabel from_text(std::string_view text) noexcept {
  PeerLabel label;
  // Longer text is cut to kPeerLabelMax bytes; no terminator is stored, and view relies on length.
  label.length = std::min(text.size(), label.text.size());
  std::copy_n(text.data(), label.length, label.text.data());
  return label;
}

// inet_ntop's text, or "unknown" when it cannot produce one.
PeerLabel ntop(int family, const void* raw) noexcept {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  if (inet_ntop(family, raw, buffer.data(), static_cast<socklen_t>(buffer.size())) == nullptr) {
    return from_text("unknown");
  }
  return from_text(std::string_view(buffer.data()));
}

}  // namespace

PeerLabel peer_label(const sockaddr_storage& address, socklen_t length) noexcept {
  const auto size = static_cast<std::size_t>(length);
  // Too short even for the family field, so no family can be read.
  if (size < sizeof(sa_family_t)) return from_text("unknown");
  if (address.ss_family == AF_INET) {
    if (size < sizeof(sockaddr_in)) return from_text("unknown");
    sockaddr_in in{};
    // Copying into a typed structure reads the address without viewing the storage through another
    // type.
    std::memcpy(&in, &address, sizeof in);
    return ntop(AF_INET, &in.sin_addr);
  }
  if (address.ss_family == AF_INET6) {
    if (size < sizeof(sockaddr_in6)) return from_text("unknown");
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof in6);
    return ntop(AF_INET6, &in6.sin6_addr);
  }
  return from_text("local");
}

std::string peer_text(const PeerIdentity& peer, PeerTextForm form) {
  if (form == PeerTextForm::Raw) return cat(peer.name, '[', peer.address, ']');
  // Both name and address are escaped; the Raw form above keeps them as they came.
  return cat(sanitized(peer.name), '[', sanitized(peer.address), ']');
}

}  // namespace tessvane
