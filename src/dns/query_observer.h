#pragma once
// A watcher of one resolver's lookups, for a tool that explains them to a
// person (tessvane-check -v). The resolver calls it only when one is set;
// the daemon sets none, so its lookups pay one null test and no more.
//
// The calls of one lookup come in this order: query_started, then at most
// one of answered_from_cache and retrying_over_tcp, then query_ended. A
// resolver whose lookups overlap interleaves them; the check tool's never do.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error_code.h"
#include "dns/resource_record.h"

namespace tessvane {

class QueryObserver {
 public:
  // A lookup of name (as the caller gave it) and type begins.
  virtual void query_started(std::string_view name, std::uint8_t type) noexcept = 0;
  // Its outcome, positive or negative, came from the cache: nothing is sent.
  virtual void answered_from_cache() noexcept = 0;
  // Its UDP answer was truncated; it is asked again over TCP.
  virtual void retrying_over_tcp() noexcept = 0;
  // It ended with these records (possibly none), or with error.
  virtual void query_ended(std::span<const ResourceRecord> records,
                           std::optional<ErrorCode> error) noexcept = 0;
  // A warning about a nameserver that the resolver also logs.
  virtual void warning(std::string_view text) noexcept = 0;

 protected:
  ~QueryObserver() = default;
};

}  // namespace tessvane
