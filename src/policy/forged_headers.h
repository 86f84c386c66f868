#pragma once
// Authentication-Results headers that arrived with a message and claim this
// system's authserv-id were not written by it: finding them, and asking for
// their deletion in the message's answer.

#include <cstddef>
#include <string_view>
#include <vector>

#include "milter/message.h"
#include "policy/auth_results_reader.h"

namespace tessvane {

// The deletions of the forged headers (those claiming authserv_id, read as
// auth_results_reader.h reads them; with strip_all every claiming one,
// otherwise those reporting method), from the last to the first, when the
// MTA granted header changes. Logs the info line of the removal ("id=<queue
// id> removed <n> forged ...") or the error line of a missing grant. Never fails: a header that cannot be listed for
// lack of memory stays.
// forged, when given, receives how many headers were found forged.
std::vector<HeaderDeletion> forged_auth_results(const MessageView& message,
                                                std::string_view authserv_id,
                                                std::string_view method, bool strip_all,
                                                std::size_t* forged_count = nullptr) noexcept;

// The deletions of every Received-SPF field (RFC 7208 9.1) that arrived with
// the message, from the last to the first, when the MTA granted header
// changes. A reader that falls back to such a field believes whoever wrote
// it, and at the border only this system's verdict can be vouched for; the
// caller leaves the fields of trusted relays alone. Logs the info line "id=<queue
// id> removed <n> Received-SPF header(s) that arrived with the message" or
// the error line of a missing grant. Never fails, as above.
std::vector<HeaderDeletion> arrived_received_spf(const MessageView& message) noexcept;

}  // namespace tessvane
