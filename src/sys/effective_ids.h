#pragma once
// Root taking on another account's access for a moment: the effective user,
// the effective group and the supplementary groups (just that group, as the
// privilege drop leaves them) switched to the account, and back when the
// object goes. Whatever is opened meanwhile is opened exactly as the account
// could open it, every directory on the way and every link included.
//
// Only while the process has a single thread: ids and groups belong to the
// whole process.

#include <sys/types.h>

#include <vector>

#include "base/error_code.h"

namespace tessvane::sys {

class BorrowedIdentity {
 public:
  // Errors: SetgroupsFailed, SetgidFailed, SetuidFailed (nothing is left
  // switched), OutOfMemory.
  static Result<BorrowedIdentity> become(uid_t uid, gid_t gid) noexcept;
  BorrowedIdentity(BorrowedIdentity&& other) noexcept;
  BorrowedIdentity& operator=(BorrowedIdentity&&) = delete;
  BorrowedIdentity(const BorrowedIdentity&) = delete;
  BorrowedIdentity& operator=(const BorrowedIdentity&) = delete;
  // Takes root's ids and groups back. Root's saved set-user-id lets it, so
  // this cannot fail; if the kernel ever refused, the process aborts rather
  // than go on with the rest of start-up under the wrong identity.
  ~BorrowedIdentity();

 private:
  BorrowedIdentity() noexcept = default;
  void restore() noexcept;

  bool active_ = false;
  uid_t euid_ = 0;
  gid_t egid_ = 0;
  std::vector<gid_t> groups_;
};

}  // namespace tessvane::sys
