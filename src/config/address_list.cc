/*
 * Loads a whitelist of addresses and networks, one per line, and tests client addresses against
 * it. load_address_list reads the file, and parse_lines skips blank and '#' lines. Lines that
 * parse_list_entry rejects are logged and dropped, and the kept entries stay in file order.
 * address_list_contains parses the client as IPv6 if it holds a ':' and as IPv4 otherwise. It then
 * scans the entries for an equal address or a covering network of that family.
 */
#include "config/address_list.h"

#include <new>

#include "base/byte_reader.h"
#include "base/file_read.h"
#include "base/text.h"
#include "log/fixed_line.h"
#include "log/logger.h"

namespace tessvane {
namespace {

constexpr std::uint8_t kIp6MaxPrefix = 128;

// Decimal digits only, leading zeros allowed, value at most 255.
std::optional<std::uint8_t> parse_prefix(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT8_MAX) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// An address entry, or a network entry when the line has a '/'. IPv4 prefixes
// get no upper bound here (above 32 is kept and never matches).
template <typename Network, typename Address>
std::optional<ListEntry> make_entry(const Result<Address>& address, std::size_t slash,
                                    std::string_view prefix_text,
                                    std::uint8_t max_prefix) noexcept {
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return ListEntry{*address};
  const auto prefix = parse_prefix(prefix_text);
  if (!prefix || *prefix > max_prefix) return std::nullopt;
  return ListEntry{Network{*address, *prefix}};
}

// An entry of the other family never matches.
bool matches_ip6(const ListEntry& entry, const Ip6Addr& client) noexcept {
  if (const auto* address = std::get_if<Ip6Addr>(&entry)) return *address == client;
  if (const auto* network = std::get_if<Ip6Network>(&entry)) {
    return ip6_prefix_match(network->address, client, network->prefix);
  }
  return false;
}

bool matches_ip4(const ListEntry& entry, const Ip4Addr& client) noexcept {
  if (const auto* address = std::get_if<Ip4Addr>(&entry)) return *address == client;
  if (const auto* network = std::get_if<Ip4Network>(&entry)) {
    return ip4_prefix_match(network->address, client, network->prefix);
  }
  return false;
}

template <typename Address, typename Match>
bool any_matches(const AddressList& list, const Address& client, Match match) noexcept {
  for (const auto& entry : list.entries) {
    if (match(entry, client)) return true;
  }
  return false;
}

// A line that is no entry is named by its number and shown only in part,
// sanitized: the file may hold what was never meant for the log.
void log_unparseable(std::string_view path, std::uint64_t number, std::string_view line) {
  // The check comes first, so nothing is formatted when warnings are off.
  if (!log_enabled(Severity::Warning)) return;
  FixedLine text;
  text << "whitelist: " << path << ":" << number << ": ignoring unparseable entry ";
  text.sanitized(line.substr(0, kUnparseableShownBytes));
  log_message(Severity::Warning, text.text());
}

void parse_lines(std::string_view content, std::string_view path, std::vector<ListEntry>& out) {
  ByteReader reader(content);
  // Blank and comment lines still advance number, so the logged number is the line's place in the
  // file.
  for (std::uint64_t number = 1; !reader.at_end(); ++number) {
    // Lines are trimmed before the checks, so an indented "# note" is still a comment.
    const std::string_view line = trim(as_text(reader.read_until_or_end(std::byte{'\n'})));
    if (line.empty() || line.front() == '#') continue;
    if (auto entry = parse_list_entry(line)) {
      out.push_back(*entry);
    } else {
      log_unparseable(path, number, line);
    }
  }
}

}  // namespace

// The family is chosen by a ':' anywhere in the text, the prefix included: "2001:db8::/32" splits
// into "2001:db8::" and "32".
std::optional<ListEntry> parse_list_entry(std::string_view text) noexcept {
  const auto slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  const std::string_view prefix =
      slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  if (text.find(':') != std::string_view::npos) {
    return make_entry<Ip6Network>(parse_ip6(address), slash, prefix, kIp6MaxPrefix);
  }
  // IPv4 prefixes are limited only by parse_prefix's 255.
  return make_entry<Ip4Network>(parse_ip4(address), slash, prefix, UINT8_MAX);
}

Result<AddressList> load_address_list(std::string_view path, const FileReader* reader) {
  auto content = read_regular_file(path, kMaxTextFileBytes, reader);
  if (!content) return fail(content.error());
  // Running out of memory while parsing returns OutOfMemory, and the partly built list is
  // discarded.
  try {
    AddressList list;
    parse_lines(*content, path, list.entries);
    list.entries.shrink_to_fit();
    return list;
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
}

bool address_list_contains(const AddressList& list, std::string_view client) noexcept {
  // An empty list answers false without parsing the client.
  if (list.entries.empty()) return false;
  if (client.find(':') != std::string_view::npos) {
    const auto ip = parse_ip6(client);
    // A client that does not parse as an address is never contained.
    return ip && any_matches(list, *ip, matches_ip6);
  }
  const auto ip = parse_ip4(client);
  return ip && any_matches(list, *ip, matches_ip4);
}

}  // namespace tessvane
