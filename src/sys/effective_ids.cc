/*
 * Switches the process's effective user, effective group and supplementary groups to an account,
 * keeping what to switch back to. become saves root's values and then changes groups, group and
 * user in that order. restore puts them back in reverse order, user first.
 */
#include "sys/effective_ids.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace tessvane::sys {

Result<BorrowedIdentity> BorrowedIdentity::become(uid_t uid, gid_t gid) noexcept {
  BorrowedIdentity saved;
  saved.euid_ = ::geteuid();
  saved.egid_ = ::getegid();
  try {
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return fail(ErrorCode::SetgroupsFailed);
    saved.groups_.resize(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, saved.groups_.data());
    if (got < 0) return fail(ErrorCode::SetgroupsFailed);
    saved.groups_.resize(static_cast<std::size_t>(got));
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::OutOfMemory);
  }
  // Groups and group first: once the user is switched, root's power to
  // change them is gone until it is taken back.
  if (::setgroups(1, &gid) != 0) return fail(ErrorCode::SetgroupsFailed);
  // This is set after setgroups succeeds. From here on, any failing return destroys saved, whose
  // destructor undoes what was changed.
  saved.active_ = true;
  if (::setegid(gid) != 0) return fail(ErrorCode::SetgidFailed);
  if (::seteuid(uid) != 0) return fail(ErrorCode::SetuidFailed);
  return saved;
}

BorrowedIdentity::BorrowedIdentity(BorrowedIdentity&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      euid_(other.euid_),
      egid_(other.egid_),
      groups_(std::move(other.groups_)) {}

BorrowedIdentity::~BorrowedIdentity() {
  if (active_) restore();
}

void BorrowedIdentity::restore() noexcept {
  // The user is restored first, because only once the process is root again may it reset its group
  // and groups.
  if (::seteuid(euid_) != 0 || ::setegid(egid_) != 0 ||
      ::setgroups(groups_.size(), groups_.data()) != 0) {
    std::abort();
  }
  active_ = false;
}

}  // namespace tessvane::sys
