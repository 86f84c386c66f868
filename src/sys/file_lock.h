#pragma once
// Advisory whole-file locks (flock(2), on Linux and FreeBSD alike). A lock
// belongs to the open file description: it lasts while a descriptor of it
// stays open, in this process or in a child that inherited it, and goes
// with the last close.

#include "base/error_code.h"

namespace tessvane::sys {

enum class LockKind : unsigned char { Shared, Exclusive };

// Takes the lock without waiting: true when taken, false when another open
// file description holds a lock that conflicts. Errors: the platform's.
Result<bool> try_lock_file(int fd, LockKind kind) noexcept;

}  // namespace tessvane::sys
