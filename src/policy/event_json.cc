/*
 * Builds the JSON text of a verdict event in one allocation. Each builder first sums the bytes of
 * every piece (fixed key fragments, escaped sizes from json_escaped_size, raw result and case
 * names, decimal integers already rendered into stack buffers), reserves that total, then appends
 * the same pieces in the same order. json_escaped_size and append_json_escaped both go through
 * walk_utf8, so they classify every byte alike and the reserve matches what is written.
 */
#include "policy/event_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

namespace tessvane {
namespace {

// Each fragment closes the previous string value and opens the next key, so the fragments form
// valid JSON only when appended in the order the builders use.
constexpr std::string_view kClientIpKey = "{\"client_ip\":\"";
constexpr std::string_view kHeloKey = "\",\"helo\":\"";
constexpr std::string_view kMailFromKey = "\",\"mail_from\":\"";
constexpr std::string_view kResultKey = "\",\"result\":\"";
constexpr std::string_view kDomainKey = "\",\"domain\":\"";
constexpr std::string_view kClose = "\"}";
constexpr std::string_view kQueueIdKey = "\",\"queue_id\":\"";
constexpr std::string_view kTimeKey = "\",\"time\":\"";
constexpr std::string_view kAuthservIdKey = "\",\"authserv_id\":\"";
constexpr std::string_view kReasonKey = "\",\"reason\":\"";
constexpr std::string_view kCaseKey = "\",\"case\":\"";
// From here on the values are numbers: this fragment closes the case string but opens no quote,
// and kCloseNumber ends an object whose last value is a number.
constexpr std::string_view kElapsedKey = "\",\"elapsed_ms\":";
constexpr std::string_view kWorkerKey = ",\"worker\":";
constexpr std::string_view kSeqKey = ",\"seq\":";
constexpr std::string_view kHeloResultKey = ",\"helo_result\":\"";
constexpr std::string_view kCloseNumber = "}";
// Enough for any 64-bit integer with its sign.
constexpr std::size_t kNumberSize = 21;

// "\u00XX" for a control byte without a short escape; "\ufffd" (the
// replacement character) for a byte that is no part of valid UTF-8.
constexpr std::size_t kUnicodeEscapeSize = 6;
constexpr std::string_view kReplacement = "\\ufffd";

// The two-byte escape of a byte, or '\0' when it has none.
constexpr char short_escape(unsigned char byte) noexcept {
  switch (byte) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    case 0x22: return '"';
    case 0x5C: return '\\';
    default: return '\0';
  }
}

std::size_t escaped_ascii_size(unsigned char byte) noexcept {
  if (short_escape(byte) != '\0') return 2;
  return byte < 0x20 ? kUnicodeEscapeSize : 1;
}

unsigned char byte_at(std::string_view text, std::size_t i) noexcept {
  return static_cast<unsigned char>(text[i]);
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF) that starts at a byte of 0x80 or
// above, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
  const unsigned char lead = byte_at(text, i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0, C1, F5 to FF and the continuation bytes 80 to BF never start a sequence: C0 and C1 would
  // only give overlong forms, and F5 and above would exceed U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte gets a narrowed range: E0 needs at least A0 to rule out overlong forms,
    // ED at most 9F to rule out the surrogates; likewise F0 needs at least 90 and F4 at most 8F.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid; i is below size here, so the
  // subtraction cannot wrap.
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte_at(text, i + k);
    // E.g. E2 82 AC passes with length 3, since 82 and AC lie within 80..BF, while ED A0 80 fails
    // because A0 is above ED's limit 9F.
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// Walks value as the JSON string writes it: each ASCII byte, each valid
// UTF-8 sequence, and each byte that belongs to none, given to the matching
// callback with its offset (and the sequence's length).
template <typename Ascii, typename Sequence, typename Invalid>
void walk_utf8(std::string_view value, Ascii ascii, Sequence sequence, Invalid invalid) {
  for (std::size_t i = 0; i < value.size();) {
    if (byte_at(value, i) < 0x80) {
      ascii(byte_at(value, i));
      ++i;
    } else if (const std::size_t length = utf8_sequence_length(value, i); length > 0) {
      sequence(value.substr(i, length));
      i += length;
    } else {
      // An invalid byte advances by one only, so the walk resynchronises on the next byte: a
      // trailing E2 82 becomes two replacements, E2 for lacking its third byte and 82 for being a
      // continuation byte in lead position.
      invalid();
      ++i;
    }
  }
}

}  // namespace

std::size_t json_escaped_size(std::string_view value) noexcept {
  std::size_t size = 0;
  walk_utf8(
      value, [&](unsigned char byte) { size += escaped_ascii_size(byte); },
      [&](std::string_view sequence) { size += sequence.size(); },
      [&] { size += kReplacement.size(); });
  return size;
}

// Must stay in step with json_escaped_size: each branch of ascii writes exactly the 2, 6 or 1
// bytes escaped_ascii_size counts, so a size reserved from it is exact.
void append_json_escaped(std::string& out, std::string_view value) {
  static constexpr std::string_view kHexDigits = "0123456789abcdef";
  const auto ascii = [&](unsigned char byte) {
    if (const char escape = short_escape(byte); escape != '\0') {
      out.push_back('\\');
      out.push_back(escape);
    } else if (byte < 0x20) {
      out.append("\\u00");
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0x0F]);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  };
  walk_utf8(
      value, ascii, [&](std::string_view sequence) { out.append(sequence); },
      [&] { out.append(kReplacement); });
}

namespace {

// The five keys up to the domain's value, its closing quote not included.
struct FiveKeys {
  std::string_view client_ip;
  std::string_view helo;
  std::string_view mail_from;
  std::string_view result;
  std::string_view domain;

  std::size_t size() const noexcept {
    const std::array<std::string_view, 5> fixed = {kClientIpKey, kHeloKey, kMailFromKey, kResultKey,
                                                   kDomainKey};
    // result is counted by its raw size because append writes it unescaped; the four other values
    // are counted by their escaped size.
    std::size_t total = json_escaped_size(client_ip) + json_escaped_size(helo) +
                        json_escaped_size(mail_from) + result.size() + json_escaped_size(domain);
    for (const std::string_view piece : fixed) total += piece.size();
    return total;
  }

  void append(std::string& json) const {
    json.append(kClientIpKey);
    append_json_escaped(json, client_ip);
    json.append(kHeloKey);
    append_json_escaped(json, helo);
    json.append(kMailFromKey);
    append_json_escaped(json, mail_from);
    json.append(kResultKey);
    json.append(result);
    json.append(kDomainKey);
    append_json_escaped(json, domain);
  }
};

// A decimal integer in a buffer of its own, so that its size is known before
// the JSON is allocated.
class Decimal {
 public:
  template <typename Integer>
  explicit Decimal(Integer value) noexcept {
    // to_chars writes no terminator and its returned ptr marks the end, so size_ is the character
    // count; 21 bytes hold any 64-bit value, and e.g. 1234 leaves size_ 4.
    size_ = static_cast<std::size_t>(
        std::to_chars(digits_.data(), digits_.data() + digits_.size(), value).ptr - digits_.data());
  }
  std::string_view text() const noexcept { return {digits_.data(), size_}; }

 private:
  std::array<char, kNumberSize> digits_{};
  std::size_t size_ = 0;
};

// Zero-padded decimal digits of value into out[0..width).
void put_digits(char* out, unsigned value, std::size_t width) noexcept {
  // Digits are filled from the right and any above width are dropped; e.g. 7 with width 3 gives
  // "007".
  for (std::size_t i = width; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void format_rfc3339_ms(std::int64_t time_ms, char (&out)[kRfc3339MsSize]) noexcept {
  using namespace std::chrono;
  // 9999-12-31T23:59:59.999Z, the last instant with a four-digit year.
  constexpr std::int64_t kLastMs = 253402300799999;
  // Times before the epoch become 1970-01-01T00:00:00.000Z and those after kLastMs become that
  // instant, so the year always fits the four digits put_digits writes.
  const milliseconds since_epoch{std::clamp<std::int64_t>(time_ms, 0, kLastMs)};
  const sys_days day = floor<days>(sys_time<milliseconds>(since_epoch));
  const year_month_day date{day};
  const auto in_day = since_epoch - duration_cast<milliseconds>(day.time_since_epoch());
  const auto ms = static_cast<unsigned>(in_day.count());
  put_digits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out[4] = '-';
  put_digits(out + 5, static_cast<unsigned>(date.month()), 2);
  out[7] = '-';
  put_digits(out + 8, static_cast<unsigned>(date.day()), 2);
  out[10] = 'T';
  // E.g. ms 45296789 gives 12, then 754 % 60 = 34, then 45296 % 60 = 56 and 789 for the
  // milliseconds: 12:34:56.789.
  put_digits(out + 11, ms / 3'600'000, 2);
  out[13] = ':';
  put_digits(out + 14, ms / 60'000 % 60, 2);
  out[16] = ':';
  put_digits(out + 17, ms / 1000 % 60, 2);
  out[19] = '.';
  put_digits(out + 20, ms % 1000, 3);
  out[23] = 'Z';
}

std::string event_json(std::string_view client_ip, std::string_view helo,
                       std::string_view mail_from, std::string_view result,
                       std::string_view domain) {
  const FiveKeys keys{client_ip, helo, mail_from, result, domain};
  std::string json;
  // The exact size: the five keys end inside the domain string, and kClose adds its closing quote
  // and brace.
  json.reserve(keys.size() + kClose.size());
  keys.append(json);
  json.append(kClose);
  return json;
}

std::string event_json(std::string_view client_ip, std::string_view helo,
                       std::string_view mail_from, std::string_view result, std::string_view domain,
                       const EventDetail& detail) {
  const FiveKeys keys{client_ip, helo, mail_from, result, domain};
  char time[kRfc3339MsSize];
  format_rfc3339_ms(detail.time_ms, time);
  const Decimal elapsed(detail.elapsed_ms);
  const Decimal worker(detail.worker);
  const Decimal seq(detail.seq);
  const std::array<std::string_view, 8> fixed = {kQueueIdKey, kTimeKey, kAuthservIdKey,
                                                 kReasonKey,  kCaseKey, kElapsedKey,
                                                 kWorkerKey,  kSeqKey};
  // sizeof time counts all 24 timestamp bytes, which are digits and separators needing no
  // escaping; verdict_case and the three numbers are likewise counted raw.
  std::size_t size = keys.size() + json_escaped_size(detail.queue_id) + sizeof time +
                     json_escaped_size(detail.authserv_id) + json_escaped_size(detail.reason) +
                     detail.verdict_case.size() + elapsed.text().size() + worker.text().size() +
                     seq.text().size();
  for (const std::string_view piece : fixed) size += piece.size();
  // With helo_result the object ends on a string and closes with its quote and brace; without it
  // the last value is seq, a number, closed by a lone brace.
  if (detail.helo_result) {
    size += kHeloResultKey.size() + json_escaped_size(*detail.helo_result) + kClose.size();
  } else {
    size += kCloseNumber.size();
  }
  std::string json;
  json.reserve(size);
  keys.append(json);
  json.append(kQueueIdKey);
  append_json_escaped(json, detail.queue_id);
  json.append(kTimeKey);
  json.append(time, sizeof time);
  json.append(kAuthservIdKey);
  append_json_escaped(json, detail.authserv_id);
  json.append(kReasonKey);
  append_json_escaped(json, detail.reason);
  json.append(kCaseKey);
  json.append(detail.verdict_case);
  json.append(kElapsedKey);
  json.append(elapsed.text());
  json.append(kWorkerKey);
  json.append(worker.text());
  json.append(kSeqKey);
  json.append(seq.text());
  if (detail.helo_result) {
    json.append(kHeloResultKey);
    append_json_escaped(json, *detail.helo_result);
    json.append(kClose);
  } else {
    json.append(kCloseNumber);
  }
  return json;
}

}  // namespace tessvane
