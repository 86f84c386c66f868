#include "sys/effective_ids.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tessvane {
namespace {

std::vector<gid_t> groups() {
  std::vector<gid_t> out(static_cast<std::size_t>(::getgroups(0, nullptr)));
  out.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(out.size()), out.data())));
  return out;
}

// Root borrowing an account's identity opens as that account would: a file
// whose own mode lets everyone read it, in a directory only root may enter,
// is refused; afterwards root has its ids and groups back.
TEST(BorrowedIdentity, OpensAsTheAccountAndGivesEverythingBack) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody";
  char pattern[] = "/tmp/tessvane-ids-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  const std::string file = dir + "/readable";
  const int created = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(created, 0);
  ::close(created);
  const std::vector<gid_t> root_groups = groups();
  const gid_t root_egid = ::getegid();
  {
    auto identity = sys::BorrowedIdentity::become(nobody->pw_uid, nobody->pw_gid);
    ASSERT_TRUE(identity);
    EXPECT_EQ(::geteuid(), nobody->pw_uid);
    EXPECT_EQ(::getegid(), nobody->pw_gid);
    EXPECT_EQ(groups(), std::vector<gid_t>{nobody->pw_gid});
    EXPECT_LT(::open(file.c_str(), O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EACCES);
  }
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), root_egid);
  EXPECT_EQ(groups(), root_groups);
  const int reopened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(reopened, 0);
  if (reopened >= 0) ::close(reopened);
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tessvane
