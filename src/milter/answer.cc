/*
 * Turns a MessageAnswer into queued milter replies and picks the response that follows them. Each
 * deletion and insertion is built as a byte string and handed to queue_reply, which queues it
 * without writing. Deletions come first and each stands alone: a memory failure skips only that
 * deletion. Insertions follow, and the first that cannot be built or queued logs a deferral line
 * and turns the response into TempFail. Replies queued before that failure stay queued, and any
 * later insertions are never tried.
 */
#include "milter/answer.h"

#include <new>

#include "base/byte_reader.h"
#include "base/text.h"
#include "log/logger.h"

namespace tessvane {
namespace {

// Appends value as four big-endian bytes, so 2 becomes 00 00 00 02.
void append_word(std::string& body, std::uint32_t value) {
  for (const std::byte b : u32_be(value)) body.push_back(static_cast<char>(b));
}

// Puts building and queuing behind one Status, turning bad_alloc into OutOfMemory so the noexcept
// caller sees a single failure path.
Status queue_insertion(MilterConnection& connection, const HeaderInsertion& insertion) noexcept {
  try {
    const Result<std::string> body = insertion_reply_body(insertion);
    if (!body) return fail(body.error());
    return queue_reply(connection, as_bytes(*body));
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
}

void report_deferral(std::string_view records, ErrorCode error) noexcept {
  // The level check comes first, so nothing is formatted when Err lines are off.
  if (!log_enabled(Severity::Err)) return;
  try {
    log_message(Severity::Err, cat("deferring: could not record the ", records, " result (",
                                   error_name(error),
                                   "); delivering without it would misrepresent what was "
                                   "checked."));
  } catch (const std::bad_alloc&) {
    // The line is lost; the deferral is not.
  }
}

}  // namespace

std::string deletion_reply_body(const HeaderDeletion& deletion) {
  std::string body;
  body.reserve(1 + 4 + deletion.name.size() + 2);
  body.push_back(static_cast<char>(MilterResponse::ChgHeader));
  append_word(body, deletion.occurrence);
  body.append(deletion.name);
  // The first NUL ends the name; the second ends an empty value, the form that deletes that
  // occurrence.
  body.push_back('\0');
  body.push_back('\0');
  return body;
}

Result<std::string> insertion_reply_body(const HeaderInsertion& insertion) {
  const std::string_view value = insertion.value;
  if (insertion.name.find('\0') != std::string::npos ||
      value.find('\0') != std::string_view::npos) {
    return fail(ErrorCode::InvalidArgument);
  }
  std::string body;
  body.reserve(1 + 4 + insertion.name.size() + 1 + value.size() + 1);
  body.push_back(static_cast<char>(MilterResponse::InsHeader));
  append_word(body, insertion.index);
  body.append(insertion.name);
  body.push_back('\0');
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Only a CR directly followed by LF is dropped: "a\r\nb" becomes "a\nb", while "a\rb" and a
    // trailing lone CR stay as they are.
    const bool crlf = value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n';
    if (!crlf) body.push_back(value[i]);
  }
  body.push_back('\0');
  return body;
}

MilterResponse queue_answer(MilterConnection& connection, const MessageAnswer& answer) noexcept {
  for (const HeaderDeletion& deletion : answer.deletions) {
    // The result is ignored: a deletion that cannot be queued is left out.
    try {
      (void)queue_reply(connection, as_bytes(deletion_reply_body(deletion)));
    } catch (const std::bad_alloc&) {
      // Left out: the header stays.
    }
  }
  for (const HeaderInsertion& insertion : answer.insertions) {
    // The first failure returns at once, so no later insertion is queued.
    if (Status queued = queue_insertion(connection, insertion); !queued) {
      report_deferral(insertion.records, queued.error());
      return MilterResponse::TempFail;
    }
  }
  // Any response other than Accept becomes TempFail.
  return answer.response == MessageResponse::Accept ? MilterResponse::Accept
                                                    : MilterResponse::TempFail;
}

}  // namespace tessvane
