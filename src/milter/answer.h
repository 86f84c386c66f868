#pragma once
// The milter form of a MessageAnswer: SMFIR_CHGHEADER replies for the
// deletions, SMFIR_INSHEADER replies for the insertions, then the one-byte
// response.
//
// The rule that keeps a message from leaving without what the answer
// records lives here: when an insertion cannot be queued (output queue full,
// a body over 1 MiB, a NUL byte in its name or value, lack of memory), the
// response becomes SMFIR_TEMPFAIL, with the error line "deferring: could not
// record the <records> result (<error>); delivering without it would
// misrepresent what was checked." The deletions queued before it stay queued
// and reach the MTA before the answer. A deletion that cannot be queued is
// left out: the header stays.

#include <string>

#include "base/error_code.h"
#include "milter/connection.h"
#include "milter/message.h"
#include "milter/protocol.h"

namespace tessvane {

// 'm', the occurrence big-endian, the name, NUL, and an empty value's NUL.
std::string deletion_reply_body(const HeaderDeletion& deletion);

// 'i', the index big-endian, the name, NUL, the value with every CR LF
// turned into LF (the milter form of a line break), NUL. InvalidArgument
// when the name or the value holds a NUL byte, which would cut it short at
// the MTA. May throw std::bad_alloc.
Result<std::string> insertion_reply_body(const HeaderInsertion& insertion);

// Queues the header changes of answer on the connection (writing nothing)
// and returns the response to send after them.
MilterResponse queue_answer(MilterConnection& connection, const MessageAnswer& answer) noexcept;

}  // namespace tessvane
