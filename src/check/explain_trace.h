#pragma once
// What tessvane-check -v prints: the evaluation explained for a person at a
// terminal, one line per step, indented two spaces per include or redirect
// depth. Every DNS query (type, name, the answer or the error, UDP, TCP or
// the cache, the time taken), every SPF record, every term with whether it
// matched and, for terms that query DNS, the lookup and void-lookup counts
// against their limits, then the totals, the result and the reason.
//
// One ExplainTrace watches one evaluation as its resolver's query observer
// and as the evaluation's trace; it reads the evaluation's limits for the
// counts. The text is collected, to be written before the result block.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/query_observer.h"
#include "spf/check_host.h"
#include "spf/evaluation.h"
#include "spf/evaluation_trace.h"

namespace tessvane::check {

class ExplainTrace final : public QueryObserver, public EvaluationTrace {
 public:
  // limits must outlive the trace.
  explicit ExplainTrace(const EvalLimits& limits) noexcept : limits_(limits) {}

  void query_started(std::string_view name, std::uint8_t type) noexcept override;
  void answered_from_cache() noexcept override;
  void retrying_over_tcp() noexcept override;
  void query_ended(std::span<const ResourceRecord> records,
                   std::optional<ErrorCode> error) noexcept override;
  void warning(std::string_view text) noexcept override;

  void level_started(std::string_view domain, bool nested) noexcept override;
  void record(std::string_view domain, RecordStatus status,
              std::string_view text) noexcept override;
  void term_started(const SpfMechanism& term) noexcept override;
  void term_ended(const SpfMechanism& term, const Result<bool>& matched) noexcept override;
  void redirect_started(std::string_view spec) noexcept override;

  // The closing lines: the counts against their limits, the result and the
  // reason (the verdict's, or what decided a result without error).
  void finish(const SpfOutcome& outcome) noexcept;

  const std::string& text() const noexcept { return text_; }

 private:
  enum class Transport : std::uint8_t { Udp, Tcp, Cache };
  struct Query {
    std::string name;
    std::uint8_t type = 0;
    Transport transport = Transport::Udp;
    std::int64_t start_ns = 0;
  };

  void line(std::size_t depth, std::string_view text) noexcept;
  // The pending term's own line, before the lines of what it looks up.
  void open_pending_term() noexcept;
  std::string counts() const;

  const EvalLimits& limits_;
  std::string text_;
  std::size_t depth_ = 0;
  // The depths of the terms under evaluation, innermost last.
  std::vector<std::size_t> term_depths_;
  std::optional<std::string> pending_term_;
  std::optional<Query> query_;
  // What decided a result without error: the matching term at the top
  // level, a redirect there, or no record.
  std::string decided_by_;
};

// A term as written in a record: qualifier (none for +), name, ':' value,
// '/' IPv4 and '//' IPv6 prefix lengths.
std::string term_text(const SpfMechanism& term);

// One record's data for a person: TXT quoted, addresses in their text
// form, names as they are; a record of another type than asked is prefixed
// with its type.
std::string record_text(const ResourceRecord& record, std::uint8_t asked_type);

}  // namespace tessvane::check
