#pragma once
// A watcher of one SPF evaluation, for a tool that explains it to a person
// (tessvane-check -v). check_host calls it only when the context has one;
// the daemon's evaluations have none and pay one null test per call site.
//
// Order within one level: level_started, record, then for each term
// evaluated term_started and term_ended (an include's nested level comes in
// between), then redirect_started when the record redirects. A level that
// ends early (a DNS error, a limit, the time budget) stops the sequence
// where it is; the term being evaluated still gets its term_ended.

#include <cstdint>
#include <string_view>

#include "base/error_code.h"
#include "spf/record.h"

namespace tessvane {

// What the record lookup of a level found.
enum class RecordStatus : std::uint8_t {
  Found,      // text holds the record, parsed
  None,       // no SPF record
  Multiple,   // more than one SPF record (RFC 7208 4.5)
  Malformed,  // text holds the record, which does not parse
  Failed,     // the lookup failed; the DNS trace says how
};

class EvaluationTrace {
 public:
  // check_host begins at domain; nested for include and redirect targets.
  virtual void level_started(std::string_view domain, bool nested) noexcept = 0;
  // text is empty unless status is Found or Malformed.
  virtual void record(std::string_view domain, RecordStatus status,
                      std::string_view text) noexcept = 0;
  virtual void term_started(const SpfMechanism& term) noexcept = 0;
  // Whether it matched, or the error that ends the evaluation.
  virtual void term_ended(const SpfMechanism& term, const Result<bool>& matched) noexcept = 0;
  // redirect= with its domain-spec as written, after no term matched.
  virtual void redirect_started(std::string_view spec) noexcept = 0;

 protected:
  ~EvaluationTrace() = default;
};

}  // namespace tessvane
