#include "policy/forged_headers.h"

#include <algorithm>
#include <new>
#include <vector>

#include "base/text.h"
#include "log/logger.h"
#include "policy/auth_results.h"

namespace tessvane {
namespace {

// A log line that cannot be built for lack of memory is lost; the removals
// it reports are not affected.
template <typename... Pieces>
void log_line(Severity severity, const Pieces&... pieces) noexcept {
  if (!log_enabled(severity)) return;
  try {
    log_message(severity, cat(pieces...));
  } catch (const std::bad_alloc&) {
    return;
  }
}

bool is_forged(const HeaderField& header, std::string_view authserv_id, std::string_view method,
               bool strip_all) noexcept {
  if (!claims_authserv_id(header.value, authserv_id)) return false;
  return strip_all || reports_method(header.value, method);
}

constexpr std::string_view kReceivedSpfField = "Received-SPF";

}  // namespace

std::vector<HeaderDeletion> forged_auth_results(const MessageView& message,
                                                std::string_view authserv_id,
                                                std::string_view method, bool strip_all,
                                                std::size_t* forged_count) noexcept {
  std::vector<HeaderDeletion> deletions;
  std::size_t forged = 0;
  std::uint32_t occurrence = 0;
  for (const HeaderField& header : message.headers) {
    if (!iequals(header.name, kAuthenticationResultsName)) continue;
    ++occurrence;
    if (!is_forged(header, authserv_id, method, strip_all)) continue;
    ++forged;
    if (!message.may_change_headers) continue;
    try {
      deletions.push_back({occurrence, std::string(kAuthenticationResultsName)});
    } catch (const std::bad_alloc&) {
      // The list cannot grow: this header stays.
    }
  }
  if (forged_count != nullptr) *forged_count = forged;
  if (forged == 0) return deletions;
  if (!message.may_change_headers) {
    log_line(Severity::Err, "cannot remove ", forged, " forged ", kAuthenticationResultsName,
             " header(s) claiming authserv-id ", authserv_id, ": MTA did not grant SMFIF_CHGHDRS");
    return deletions;
  }
  // The last first, so that each deletion's occurrence number still names
  // the same header when the MTA applies it.
  std::reverse(deletions.begin(), deletions.end());
  if (!deletions.empty()) {
    // The queue id ties the line to the message's verdict line.
    log_line(Severity::Info, "id=", sanitized(message.queue_id), " removed ", deletions.size(),
             " forged ", kAuthenticationResultsName, " header(s) claiming authserv-id ",
             authserv_id);
  }
  return deletions;
}

std::vector<HeaderDeletion> arrived_received_spf(const MessageView& message) noexcept {
  std::vector<HeaderDeletion> deletions;
  std::uint32_t occurrence = 0;
  for (const HeaderField& header : message.headers) {
    if (!iequals(header.name, kReceivedSpfField)) continue;
    ++occurrence;
    if (!message.may_change_headers) continue;
    try {
      deletions.push_back({occurrence, std::string(kReceivedSpfField)});
    } catch (const std::bad_alloc&) {
      // The list cannot grow: this header stays.
    }
  }
  if (occurrence == 0) return deletions;
  if (!message.may_change_headers) {
    log_line(Severity::Err, "id=", sanitized(message.queue_id), " cannot remove ", occurrence, " ",
             kReceivedSpfField,
             " header(s) that arrived with the message: MTA did not grant SMFIF_CHGHDRS");
    return deletions;
  }
  // The last first, so that each occurrence number still names the same
  // field when the MTA applies it.
  std::reverse(deletions.begin(), deletions.end());
  if (!deletions.empty()) {
    log_line(Severity::Info, "id=", sanitized(message.queue_id), " removed ", deletions.size(), " ",
             kReceivedSpfField, " header(s) that arrived with the message");
  }
  return deletions;
}

}  // namespace tessvane
