/*
 * Builds the text printed by -v from two streams of calls on one object. The resolver reports
 * query start, cache or TCP and end, and the evaluation reports levels, records, terms and
 * redirects. Each event appends one indented line to text_ through line(), which replaces control
 * bytes. A term's own line waits in pending_term_ and is written by open_pending_term only when
 * something happens inside the term. Otherwise term_ended writes a single line with the outcome.
 * depth_ and term_depths_ carry the indentation, and decided_by_ keeps the reason that finish
 * falls back on.
 */
#include "check/explain_trace.h"

#include <new>

#include "base/clock.h"
#include "base/text.h"
#include "net/address.h"
#include "spf/guarded_lookup.h"

namespace tessvane::check {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::string_view kIndent = "  ";

// Types without a name print as "TYPE" followed by the number: 99 gives "TYPE99".
std::string type_name(std::uint16_t type) {
  switch (type) {
    case kTypeA: return "A";
    case kTypeNs: return "NS";
    case kTypeCname: return "CNAME";
    case kTypeSoa: return "SOA";
    case kTypePtr: return "PTR";
    case kTypeMx: return "MX";
    case kTypeTxt: return "TXT";
    case kTypeAaaa: return "AAAA";
    default: return cat("TYPE", type);
  }
}

// Pass prints no sign, so "+a" is shown as "a".
std::string_view qualifier_text(Qualifier qualifier) {
  switch (qualifier) {
    case Qualifier::Pass: return "";
    case Qualifier::Fail: return "-";
    case Qualifier::Softfail: return "~";
    case Qualifier::Neutral: return "?";
  }
  return "";
}

// The terms that count against the limit of 10 DNS-querying terms.
bool queries_dns(MechanismKind kind) {
  switch (kind) {
    case MechanismKind::Include:
    case MechanismKind::A:
    case MechanismKind::Mx:
    case MechanismKind::Ptr:
    case MechanismKind::Exists: return true;
    default: return false;
  }
}

// Reads the two bytes at at and at+1 as one big-endian value, and the caller must ensure both
// exist. Leading zero digits are dropped, but the last digit always prints: 0x00 0x0a gives "a"
// and 0x00 0x00 gives "0".
std::string hex_group(const std::string& data, std::size_t at) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  const unsigned value =
      (static_cast<unsigned char>(data[at]) << 8) | static_cast<unsigned char>(data[at + 1]);
  std::string group;
  bool leading = true;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (value >> shift) & 0xF;
    if (leading && digit == 0 && shift > 0) continue;
    leading = false;
    group.push_back(kDigits[digit]);
  }
  return group;
}

// Eight groups, without compressing zeros: unambiguous, if long.
std::string address_text(const ResourceRecord& record) {
  const std::string& data = record.data;
  // The size checks come first, so a malformed A or AAAA record falls through to the byte count
  // instead of reading past its data.
  if (record.rr_type == kTypeA && data.size() == 4) {
    return cat(static_cast<unsigned char>(data[0]), ".", static_cast<unsigned char>(data[1]), ".",
               static_cast<unsigned char>(data[2]), ".", static_cast<unsigned char>(data[3]));
  }
  if (record.rr_type == kTypeAaaa && data.size() == 16) {
    std::string text;
    for (std::size_t at = 0; at < data.size(); at += 2) {
      if (at > 0) text.push_back(':');
      text += hex_group(data, at);
    }
    return text;
  }
  return cat("(", data.size(), " bytes)");
}

std::string outcome_text(const Result<bool>& matched) {
  if (!matched) return cat("error.", error_name(matched.error()));
  return *matched ? "match" : "no match";
}

}  // namespace

// Builds the term's text piece by piece: the qualifier, then the name, then each part that is
// present. For example, a:example.com with both prefix lengths gives "a:example.com/24//64". The
// IPv6 length takes a single '/' only on ip6 terms, as in "ip6:2001:db8::/32".
std::string term_text(const SpfMechanism& term) {
  std::string text = cat(qualifier_text(term.qualifier), mechanism_name(term.kind));
  if (term.value) text += cat(":", *term.value);
  const bool ip6_only = term.kind == MechanismKind::Ip6;
  if (term.ip4_length) text += cat("/", static_cast<unsigned>(*term.ip4_length));
  if (term.ip6_length) text += cat(ip6_only ? "/" : "//", static_cast<unsigned>(*term.ip6_length));
  return text;
}

std::string record_text(const ResourceRecord& record, std::uint8_t asked_type) {
  std::string data;
  switch (record.rr_type) {
    case kTypeTxt: data = cat("\"", record.data, "\""); break;
    case kTypeA:
    case kTypeAaaa: data = address_text(record); break;
    case kTypeCname:
    case kTypePtr:
    case kTypeMx: data = record.data; break;
    default: data = cat("(", record.data.size(), " bytes)"); break;
  }
  // A record of the asked type shows its data alone. A CNAME met while asking for A shows as
  // "CNAME target".
  if (record.rr_type == asked_type) return data;
  return cat(type_name(record.rr_type), " ", data);
}

void ExplainTrace::line(std::size_t depth, std::string_view text) noexcept {
  try {
    // Bytes below 0x20 and DEL become '?', while bytes from 0x80 up pass through unchanged.
    for (std::size_t i = 0; i < depth; ++i) text_ += kIndent;
    // A record or a name from DNS may hold any byte; the terminal gets none
    // that it would act on.
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      text_.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
    }
    text_.push_back('\n');
  } catch (const std::bad_alloc&) {
    return;  // the explanation is cut short; the result block still comes
  }
}

void ExplainTrace::open_pending_term() noexcept {
  if (!pending_term_) return;
  // The innermost term's starting depth is used, so the term's line sits where it began. depth_
  // then goes one deeper, so its queries and nested levels indent under it.
  const std::size_t depth = term_depths_.empty() ? depth_ : term_depths_.back();
  line(depth, *pending_term_);
  pending_term_.reset();
  depth_ = depth + 1;
}

// A void-lookup limit of 0 prints as "no limit" rather than "/0".
std::string ExplainTrace::counts() const {
  const std::string void_limit =
      limits_.max_void_lookups == 0 ? std::string("no limit") : cat(limits_.max_void_lookups);
  return cat("lookups ", limits_.dns_term_count, "/", kMaxDnsTerms, ", void lookups ",
             limits_.void_lookup_count, "/", void_limit);
}

void ExplainTrace::query_started(std::string_view name, std::uint8_t type) noexcept {
  // The pending term is written first, so the dns line appears nested under the term that caused
  // it.
  open_pending_term();
  try {
    // Every query starts as UDP. answered_from_cache or retrying_over_tcp may relabel it before
    // query_ended.
    query_ = Query{std::string(name), type, Transport::Udp, wall_clock_ns()};
  } catch (const std::bad_alloc&) {
    // With no query_, the later calls for this query write nothing.
    query_.reset();
  }
}

void ExplainTrace::answered_from_cache() noexcept {
  if (query_) query_->transport = Transport::Cache;
}

void ExplainTrace::retrying_over_tcp() noexcept {
  if (query_) query_->transport = Transport::Tcp;
}

void ExplainTrace::query_ended(std::span<const ResourceRecord> records,
                               std::optional<ErrorCode> error) noexcept {
  if (!query_) return;
  try {
    std::string answer;
    if (error) {
      answer = cat("error.", error_name(*error));
    } else if (records.empty()) {
      answer = "no records";
    } else {
      for (const ResourceRecord& record : records) {
        if (!answer.empty()) answer += ", ";
        answer += record_text(record, query_->type);
      }
    }
    // The elapsed time is clamped at 0 in case the wall clock steps back, and the division
    // truncates: 1.9 ms prints as 1 ms.
    const std::int64_t ms =
        std::max<std::int64_t>(wall_clock_ns() - query_->start_ns, 0) / kNsPerMs;
    std::string how;
    switch (query_->transport) {
      case Transport::Udp: how = cat("UDP, ", ms, " ms"); break;
      case Transport::Tcp: how = cat("UDP truncated, then TCP, ", ms, " ms"); break;
      case Transport::Cache: how = "cache"; break;
    }
    line(depth_,
         cat("dns ", type_name(query_->type), " ", query_->name, ": ", answer, " (", how, ")"));
  } catch (const std::bad_alloc&) {
  }
  // This reset also runs after an allocation failure, so a later cache or TCP call cannot relabel
  // a finished query.
  query_.reset();
}

void ExplainTrace::warning(std::string_view text) noexcept {
  open_pending_term();
  try {
    line(depth_, cat("warning: ", text));
  } catch (const std::bad_alloc&) {
  }
}

void ExplainTrace::level_started(std::string_view domain, bool nested) noexcept {
  open_pending_term();
  // A nested level gets no check_host line and keeps the depth its include or redirect set.
  if (nested) return;  // its include or redirect line announced it
  try {
    line(0, cat("check_host ", domain));
  } catch (const std::bad_alloc&) {
  }
  // Each top-level evaluation restarts indentation at 1, under its check_host line at 0.
  depth_ = 1;
}

void ExplainTrace::record(std::string_view domain, RecordStatus status,
                          std::string_view text) noexcept {
  try {
    switch (status) {
      case RecordStatus::Found: line(depth_, cat("record ", domain, ": \"", text, "\"")); break;
      case RecordStatus::Malformed:
        line(depth_, cat("record ", domain, ": \"", text, "\" does not parse"));
        break;
      case RecordStatus::None:
        line(depth_, cat("record ", domain, ": none"));
        // Only a missing record at the top level decides the result. A missing one inside an
        // include does not.
        if (depth_ == 1) decided_by_ = cat("no SPF record at ", domain);
        break;
      case RecordStatus::Multiple:
        line(depth_, cat("record ", domain, ": more than one SPF record"));
        break;
      case RecordStatus::Failed: line(depth_, cat("record ", domain, ": lookup failed")); break;
    }
  } catch (const std::bad_alloc&) {
  }
}

void ExplainTrace::term_started(const SpfMechanism& term) noexcept {
  try {
    // The depth is pushed before the text is built, so term_ended can pop it even when building
    // the text fails.
    term_depths_.push_back(depth_);
    pending_term_ = term_text(term);
  } catch (const std::bad_alloc&) {
    pending_term_.reset();
  }
}

void ExplainTrace::term_ended(const SpfMechanism& term, const Result<bool>& matched) noexcept {
  // term_ended restores depth_ to the depth the term started at. This undoes the extra depth that
  // open_pending_term or nested levels added inside it.
  const std::size_t depth = term_depths_.empty() ? depth_ : term_depths_.back();
  if (!term_depths_.empty()) term_depths_.pop_back();
  pending_term_.reset();
  depth_ = depth;
  try {
    std::string text = cat(term_text(term), ": ", outcome_text(matched));
    if (queries_dns(term.kind)) text += cat(" [", counts(), "]");
    line(depth, text);
    // Only a top-level match without error becomes the reason. Matches inside includes and errors
    // do not.
    if (depth == 1 && matched && *matched) decided_by_ = cat(term_text(term), " matched");
  } catch (const std::bad_alloc&) {
  }
}

void ExplainTrace::redirect_started(std::string_view spec) noexcept {
  open_pending_term();
  try {
    // Counted as it starts: the count shown includes the redirect itself.
    line(depth_,
         cat("redirect=", spec, " [lookups ", limits_.dns_term_count + 1, "/", kMaxDnsTerms, "]"));
    // This is set only at the top level, and a later top-level match cannot occur after a
    // redirect.
    if (depth_ == 1) decided_by_ = cat("no term matched; the result is that of redirect=", spec);
  } catch (const std::bad_alloc&) {
  }
  // The redirect's target level is then written one step deeper.
  ++depth_;
}

// The reason comes from three sources in order: the verdict's own reason, then decided_by_, then
// the neutral default.
void ExplainTrace::finish(const SpfOutcome& outcome) noexcept {
  open_pending_term();
  const SpfVerdict verdict = classify_outcome(outcome);
  try {
    line(0, counts());
    line(0, cat("result ", spf_result_name(verdict.result)));
    std::string_view reason = verdict.reason;
    if (reason.empty()) reason = decided_by_;
    if (reason.empty()) reason = "no term matched and no redirect: neutral";
    line(0, cat("reason: ", reason));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tessvane::check
