// The pid file: refusing a second instance, writing and removing the file.

#include "daemon/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <utility>

#include "base/file_read.h"
#include "base/unique_fd.h"
#include "child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessvane {
namespace {

using testing::LogCapture;
using testing::TempDir;

// A child that stays alive until the test kills it (at most 30 s).
class LiveProcess {
 public:
  LiveProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(30);
      for (;;) ::pause();
    }
  }
  ~LiveProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      testing::wait_for_child(pid_);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The pid of a process that has exited and been reaped.
pid_t stale_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  testing::wait_for_child(pid);
  return pid;
}

// The running daemon's hold on a pid file: an open file description of its
// own with the exclusive lock (a description of this process conflicts with
// the checker's as another process's would).
UniqueFd hold(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << path;
  return fd;
}

std::string refusal(const std::string& path, const std::string& pid) {
  return "pid file " + path + " is held by live process " + pid +
         "; refusing to start a second instance";
}

TEST(CheckPidFile, AbsentFileAllowsStart) {
  TempDir dir;
  EXPECT_TRUE(check_pid_file(dir.file("none.pid")));
  EXPECT_TRUE(check_pid_file(dir.path()));  // a directory is no pid file
}

// Whatever a file nobody holds says, even the pid of a live process (pid 1,
// or any other the daemon's account could write there), it does not stop a
// start.
TEST(CheckPidFile, AFileNobodyHoldsAllowsStartWhateverItNames) {
  TempDir dir;
  LogCapture capture;
  LiveProcess live;
  const std::string cases[] = {"",
                               "\n",
                               "garbage\n",
                               "0\n",
                               "-5\n",
                               "2147483648\n",
                               std::to_string(stale_pid()) + "\n",
                               std::to_string(::getpid()) + "\n",
                               "1\n",
                               std::to_string(live.pid()) + "\n"};
  for (const std::string& content : cases) {
    EXPECT_TRUE(check_pid_file(dir.write("t.pid", content))) << content;
  }
  EXPECT_TRUE(capture.take_texts().empty());
}

TEST(CheckPidFile, AHeldFileRefusesStartNamingThePidItsHolderWrote) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string named;
  };
  const Case cases[] = {
      {"4242\n", "4242"},
      {" \t+4242\r\n", "4242"},
      {"4_242", "4242"},
      {"", "(no pid written yet)"},
      // Only the first 32 bytes are read: here just the sign.
      {std::string(31, ' ') + "+4242\n", "(no pid written yet)"},
      {std::string(28, ' ') + "4242trailing", "4242"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    const std::string path = dir.write("held.pid", c.content);
    const UniqueFd held = hold(path);
    EXPECT_EQ(check_pid_file(path), fail(ErrorCode::AlreadyRunning)) << c.content;
    EXPECT_EQ(capture.take_texts(), std::vector<std::string>{refusal(path, c.named)}) << c.content;
  }
}

// The lock is tested through the path's own entry, never a symbolic link:
// a link to a held file is no pid file.
TEST(CheckPidFile, ALinkToAHeldFileIsNotFollowed) {
  TempDir dir;
  const std::string target = dir.write("held.pid", "4242\n");
  const UniqueFd held = hold(target);
  const std::string link = dir.file("link.pid");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(check_pid_file(link));
}

// The lock of another user's daemon stops a start all the same.
TEST(CheckPidFile, AFileHeldByAnotherUsersProcessRefusesStart) {
  const auto user = testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root and a user nobody to become";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.write("other.pid", "4242\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const UniqueFd held = hold(path);
  const auto status = testing::run_as_user(
      *user, [&] { return check_pid_file(path) == fail(ErrorCode::AlreadyRunning) ? 0 : 1; });
  EXPECT_EQ(status, 0);
}

// The descriptor write_pid_file returns holds the file: a second write
// fails and leaves the first one's file; once it is closed, a write takes
// the file over.
TEST(WritePidFile, TheReturnedDescriptorHoldsTheFileUntilClosed) {
  TempDir dir;
  LogCapture capture;
  const std::string path = dir.write("w.pid", "1\n");
  auto first = write_pid_file(path);
  ASSERT_TRUE(first);
  struct stat written {};
  ASSERT_EQ(::stat(path.c_str(), &written), 0);
  EXPECT_EQ(check_pid_file(path), fail(ErrorCode::AlreadyRunning));
  EXPECT_EQ(write_pid_file(path), fail(ErrorCode::AlreadyRunning));
  const std::string mine = std::to_string(::getpid());
  EXPECT_EQ(capture.take_texts(), std::vector<std::string>(2, refusal(path, mine)));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, written.st_ino) << "the holder's file stays";
  first->reset();
  EXPECT_TRUE(check_pid_file(path));
  auto second = write_pid_file(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_whole_file(path, 64), mine + "\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left behind";
}

TEST(WritePidFile, WritesThePidAndALineFeedWithMode0644WhateverTheMask) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  const std::string path = dir.write("w.pid", "999999999999 left over from an earlier run\n");
  ASSERT_TRUE(write_pid_file(path));
  ::umask(old_mask);
  EXPECT_EQ(read_whole_file(path, 64), std::to_string(::getpid()) + "\n");
  for (const mode_t mask : {mode_t{0}, mode_t{027}, mode_t{077}}) {
    const std::string fresh = dir.file("fresh" + std::to_string(mask) + ".pid");
    ::umask(mask);
    ASSERT_TRUE(write_pid_file(fresh));
    ::umask(old_mask);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << mask;
    // What was written is what the check then reads as this process.
    EXPECT_TRUE(check_pid_file(fresh));
  }
  // No temporary file is left behind.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 4u);
}

TEST(WritePidFile, BareNameIsRelativeToTheWorkingDirectory) {
  TempDir dir;
  const int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const bool written = write_pid_file("bare.pid").has_value();
  ASSERT_EQ(::fchdir(saved), 0);
  ::close(saved);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_whole_file(dir.file("bare.pid"), 64), std::to_string(::getpid()) + "\n");
}

TEST(WritePidFile, Errors) {
  TempDir dir;
  const std::string long_path = dir.path() + "/" + std::string(1024, 'p');
  EXPECT_EQ(write_pid_file(long_path.substr(0, 1024)), fail(ErrorCode::NameTooLong));
  EXPECT_EQ(write_pid_file(dir.file("missing/t.pid")), fail(ErrorCode::FileNotFound));
  EXPECT_EQ(write_pid_file(dir.write("file", "") + "/t.pid"), fail(ErrorCode::NotDir));
  EXPECT_EQ(write_pid_file(dir.path()), fail(ErrorCode::IsDir));
  EXPECT_EQ(write_pid_file(""), fail(ErrorCode::FileNotFound));
  EXPECT_EQ(write_pid_file(std::string_view("a\0b", 3)), fail(ErrorCode::InvalidPath));
}

// The directory belongs to the unprivileged user: a symbolic or hard link
// planted at the path must not make root write into the file it leads to.
// The link itself is replaced.
TEST(WritePidFile, LinksAtThePathLeaveTheirTargetsAlone) {
  TempDir dir;
  using Plant = int (*)(const char*, const char*);
  const std::pair<std::string, Plant> cases[] = {{"symbolic", ::symlink}, {"hard", ::link}};
  for (const auto& [kind, plant] : cases) {
    const std::string target = dir.write("precious-" + kind, "keep me\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const std::string pid_path = dir.file(kind + ".pid");
    ASSERT_EQ(plant(target.c_str(), pid_path.c_str()), 0);
    ASSERT_TRUE(write_pid_file(pid_path)) << kind;
    EXPECT_EQ(read_whole_file(target, 64), "keep me\n") << kind;
    struct stat target_info {};
    ASSERT_EQ(::stat(target.c_str(), &target_info), 0);
    EXPECT_EQ(target_info.st_mode & 07777, 0600u) << kind;
    struct stat pid_info {};
    ASSERT_EQ(::lstat(pid_path.c_str(), &pid_info), 0);
    EXPECT_TRUE(S_ISREG(pid_info.st_mode)) << kind;
    EXPECT_NE(pid_info.st_ino, target_info.st_ino) << kind;
    EXPECT_EQ(read_whole_file(pid_path, 64), std::to_string(::getpid()) + "\n") << kind;
  }
}

// A directory on the way that the user may write to and holding a link:
// the link is not followed.
TEST(WritePidFile, RefusesALinkedDirectoryWhereTheUserWrites) {
  const auto user = testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root and a user nobody";
  TempDir dir;
  const std::string secret = dir.file("secret");
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  const std::string home = dir.file("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (home + "/run").c_str()), 0);
  EXPECT_EQ(write_pid_file(home + "/run/tessvane.pid"), fail(ErrorCode::SymLinkLoop));
  EXPECT_TRUE(std::filesystem::is_empty(secret));
}

TEST(RemovePidFile, RemovesAndIgnoresErrors) {
  TempDir dir;
  const std::string path = dir.file("r.pid");
  ASSERT_TRUE(write_pid_file(path));
  remove_pid_file(path);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  remove_pid_file(path);  // already gone
  remove_pid_file("");
  remove_pid_file(std::string(2000, 'x'));
  const std::string kept = dir.write("kept", "x");
  remove_pid_file(kept + std::string("\0tail", 5));  // never the shorter name
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tessvane
