/*
 * Converts single configuration values from text into typed values: sizes, flags, syslog codes,
 * nameserver lists, timeouts, the umask and listen addresses. Each function sees one value and
 * knows nothing of keys or reports. The optional-returning ones leave the fallback to
 * config_load.cc, while the umask and listen-address parsers return error codes.
 */
#include "config/config_values.h"

#include <array>
#include <utility>

#include "base/number.h"
#include "base/text.h"
#include "net/address.h"

namespace tessvane {
namespace {

constexpr std::uint64_t kKiB = 1024;
// 4294967 × 1000 = 4294967000, which still fits in 4294967295.
constexpr std::uint32_t kMaxDnsTimeoutSeconds = UINT32_MAX / 1000;  // 4294967

constexpr std::string_view kTcpPrefix = "inet:";
constexpr std::string_view kUnixPrefix = "unix:";
// The host used when a TCP Socket value names only a port.
constexpr std::string_view kAnyHost = "0.0.0.0";

struct NamedCode {
  std::string_view name;
  std::uint8_t code;
};

constexpr std::array<NamedCode, 11> kFacilities = {{
    {"mail", 2},
    {"daemon", 3},
    {"auth", 4},
    {"local0", 16},
    {"local1", 17},
    {"local2", 18},
    {"local3", 19},
    {"local4", 20},
    {"local5", 21},
    {"local6", 22},
    {"local7", 23},
}};
// Equal to mail's code in the table, which config_load.cc relies on to spot unknown names;
// kDefaultLevel likewise equals info's code.
constexpr std::uint8_t kDefaultFacility = 2;

constexpr std::array<NamedCode, 6> kLevels = {{
    {"err", 3},
    {"error", 3},
    {"warn", 4},
    {"warning", 4},
    {"info", 6},
    {"debug", 7},
}};
constexpr std::uint8_t kDefaultLevel = 6;

template <std::size_t N>
std::uint8_t code_of(std::string_view name, const std::array<NamedCode, N>& table,
                     std::uint8_t fallback) {
  // The first case-insensitive match wins; "err" and "error" both give 3.
  for (const auto& entry : table) {
    if (iequals(name, entry.name)) return entry.code;
  }
  return fallback;
}

// 0 marks a character that is not a unit, and parse_size_value tests for it.
std::uint64_t unit_multiplier(char c) {
  switch (c) {
    case 'K':
    case 'k': return kKiB;
    case 'M':
    case 'm': return kKiB * kKiB;
    case 'G':
    case 'g': return kKiB * kKiB * kKiB;
    default: return 0;
  }
}

Result<ListenerSpec> parse_tcp_listener(std::string_view text) {
  const auto at = text.find('@');
  const auto port = parse_u16(text.substr(0, at));
  if (!port) return fail(ErrorCode::InvalidPort);
  if (at == std::string_view::npos) return ListenerSpec{std::string(kAnyHost), *port, false};
  const std::string_view host = text.substr(at + 1);
  if (!parse_ip4(host) && !parse_ip6(host)) return fail(ErrorCode::InvalidAddress);
  return ListenerSpec{std::string(host), *port, false};
}

Result<ListenerSpec> unix_listener(std::string_view path) {
  // Length without the terminating NUL, which kMaxUnixSocketPath leaves room for.
  if (path.size() > kMaxUnixSocketPath) return fail(ErrorCode::InvalidPath);
  return ListenerSpec{std::string(path), 0, true};
}

}  // namespace

std::optional<std::uint64_t> parse_size_value(std::string_view text) {
  // Traced: "10 MB" loses the B, then M sets the multiplier to 1048576, and the remaining "10 "
  // trims to 10, giving 10485760. Both suffix checks need more than one character, so "5b" is 5,
  // and a bare "K" or "b" reaches parse_u64 unchanged and fails.
  text = trim(text, kSpaceTab);
  if (text.empty()) return std::nullopt;
  std::uint64_t multiplier = 1;
  if (text.size() > 1) {
    if (text.back() == 'b' || text.back() == 'B') text.remove_suffix(1);
    // A lone character left after the b is the whole number ("5b").
    if (text.size() > 1 && unit_multiplier(text.back()) != 0) {
      multiplier = unit_multiplier(text.back());
      text.remove_suffix(1);
    }
  }
  const auto number = parse_u64(trim(text, kSpaceTab));
  // Overflow is checked before multiplying. With G (2^30), 17179869183 is the largest accepted
  // number.
  if (!number || *number > UINT64_MAX / multiplier) return std::nullopt;
  return *number * multiplier;
}

std::optional<bool> parse_bool_value(std::string_view text) {
  // Untrimmed, exact texts; only the words ignore case.
  if (iequals(text, "yes") || iequals(text, "true") || text == "1") return true;
  if (iequals(text, "no") || iequals(text, "false") || text == "0") return false;
  return std::nullopt;
}

std::optional<ResultProperties> parse_result_properties(std::string_view text) {
  if (iequals(text, "all")) return ResultProperties::All;
  if (iequals(text, "registered")) return ResultProperties::Registered;
  return std::nullopt;
}

std::uint8_t facility_code(std::string_view name) {
  return code_of(name, kFacilities, kDefaultFacility);
}

std::uint8_t level_code(std::string_view name) {
  return code_of(name, kLevels, kDefaultLevel);
}

std::vector<std::string> split_nameservers(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma), kSpaceTab);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::uint32_t> parse_dns_timeout_ms(std::string_view seconds) {
  const auto value = parse_u32(seconds);
  if (!value || *value == 0 || *value > kMaxDnsTimeoutSeconds) return std::nullopt;
  // Cannot overflow, because the bound above keeps the product within 32 bits.
  return *value * 1000;
}

Result<std::uint16_t> parse_umask_value(std::string_view text) {
  // Spaces and tabs are trimmed first; 177777 (65535) is the largest value accepted.
  const auto mask = parse_unsigned_octal(trim(text, kSpaceTab), UINT16_MAX);
  if (!mask) return fail(ErrorCode::InvalidMode);
  return static_cast<std::uint16_t>(*mask);
}

Result<ListenerSpec> parse_listen_address(std::string_view value) {
  // Prefixes are tried in this order. Anything without inet:, unix: or a leading '/' is read as a
  // bare port[@ip], so a relative path such as "sock" fails as InvalidPort.
  if (value.starts_with(kTcpPrefix)) return parse_tcp_listener(value.substr(kTcpPrefix.size()));
  if (value.starts_with(kUnixPrefix)) return unix_listener(value.substr(kUnixPrefix.size()));
  if (value.starts_with('/')) return unix_listener(value);
  return parse_tcp_listener(value);
}

}  // namespace tessvane
