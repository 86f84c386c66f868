/*
 * Tries to take a flock(2) lock without waiting, retrying after signal interruptions and reporting
 * contention as false.
 */
#include "sys/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace tessvane::sys {

Result<bool> try_lock_file(int fd, LockKind kind) noexcept {
  const int operation = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    // A signal cut the call short before it settled, so ask again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(error_from_errno(errno));
  }
}

}  // namespace tessvane::sys
