#include "daemon/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>

#include "base/c_path.h"
#include "base/number.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "daemon/dir_walk.h"
#include "daemon/runtime_dirs.h"
#include "log/logger.h"
#include "sys/file_lock.h"

namespace tessvane {
namespace {

static_assert(kPidFilePathMax == kCPathMax);

constexpr std::string_view kPidTrim = " \t\r\n";
constexpr mode_t kPidFileMode = 0644;  // whatever the file-creation mask says
// A name taken by someone else is passed over; this many tries, then the
// write fails with the last error.
constexpr int kTemporaryNameTries = 8;

// The first kPidFileReadMax bytes of an open pid file, or none when it
// cannot be read.
std::optional<std::string> read_pid_text(int fd) {
  std::array<char, kPidFileReadMax> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return std::string(buffer.data(), filled);
}

// The existing entry at name, opened to see whether a running daemon holds
// it: read-only, never through a link, non-blocking (a FIFO placed there
// cannot hang start-up). None when there is no regular file to open: such
// an entry is simply replaced.
std::optional<UniqueFd> open_existing(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return fd;
}

// A process id as the file states it: a positive signed 32-bit decimal.
std::optional<pid_t> parse_pid(std::string_view text) {
  auto value = parse_signed64(trim(text, kPidTrim));
  if (!value || *value <= 0 || *value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*value);
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_from_errno(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The directory of path, opened so that no link redirects it, and the
// file's name in it.
struct PidFilePlace {
  UniqueFd dir;
  CPath name;
};

Result<PidFilePlace> place_of(std::string_view path) {
  auto checked = CPath::from(path);
  if (!checked) return fail(checked.error());
  const std::string_view name = last_component(path);
  if (name.empty()) return fail(path.empty() ? ErrorCode::FileNotFound : ErrorCode::IsDir);
  auto dir = open_dir_no_redirect(containing_dir(path).value_or("."));
  if (!dir) return fail(dir.error());
  auto c_name = CPath::from(name);
  return PidFilePlace{std::move(*dir), *c_name};
}

std::uint64_t random_suffix() noexcept {
  try {
    std::random_device source;
    return (std::uint64_t{source()} << 32) ^ source();
  } catch (...) {
    return static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u;
  }
}

constexpr std::string_view kTemporaryPrefix = ".tessvane-pid.";
// The prefix, up to 20 decimal digits and the terminating NUL.
using TemporaryName = std::array<char, kTemporaryPrefix.size() + 21>;

// A file that did not exist before, under a name of its own in dir.
Result<UniqueFd> create_temporary(int dir, TemporaryName& name) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameTries && err == EEXIST; ++attempt) {
    char digits[20];
    const std::size_t length = format_decimal(random_suffix(), digits);
    name.fill('\0');
    std::memcpy(name.data(), kTemporaryPrefix.data(), kTemporaryPrefix.size());
    std::memcpy(name.data() + kTemporaryPrefix.size(), digits, length);
    UniqueFd fd(::openat(dir, name.data(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                         kPidFileMode));
    if (fd) return fd;
    err = errno;
  }
  return fail(error_from_errno(err));
}

// The running daemon's lock is held on fd: says so, naming the pid it wrote.
Status refuse_second_instance(std::string_view path, int fd) {
  if (log_enabled(Severity::Err)) {
    const auto text = read_pid_text(fd);
    const auto pid = text ? parse_pid(*text) : std::nullopt;
    log_message(Severity::Err, cat("pid file ", path, " is held by live process ",
                                   pid ? cat(*pid) : std::string("(no pid written yet)"),
                                   "; refusing to start a second instance"));
  }
  return fail(ErrorCode::AlreadyRunning);
}

// Whether the entry name in dir is still the file fd has open.
bool still_at(int dir, const char* name, int fd) {
  struct stat there {};
  struct stat open_file {};
  return ::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open_file) == 0 &&
         there.st_dev == open_file.st_dev && there.st_ino == open_file.st_ino;
}

// Puts the new, locked file at name: as a new entry when there is none
// (linkat fails rather than replace one), else over the old entry once the
// old file's lock has been taken, so that of two starts at once only one
// gets there. Tries again when the entry changed meanwhile.
Status place_locked_file(std::string_view path, int dir, const char* temporary, const char* name) {
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    if (::linkat(dir, temporary, dir, name, 0) == 0) return {};
    if (errno != EEXIST) return fail(error_from_errno(errno));
    std::optional<UniqueFd> old = open_existing(dir, name);
    if (old) {
      auto locked = sys::try_lock_file(old->get(), sys::LockKind::Exclusive);
      if (!locked) return fail(locked.error());
      if (!*locked) return refuse_second_instance(path, old->get());
      if (!still_at(dir, name, old->get())) continue;
    }
    if (::renameat(dir, temporary, dir, name) != 0) return fail(error_from_errno(errno));
    return {};
  }
  return fail(ErrorCode::AlreadyRunning);
}

Status fill_pid_file(int fd) {
  if (::fchmod(fd, kPidFileMode) != 0) return fail(error_from_errno(errno));
  char digits[20];
  const std::size_t length = format_decimal(static_cast<std::uint64_t>(::getpid()), digits);
  std::array<char, sizeof digits + 1> line{};
  std::memcpy(line.data(), digits, length);
  line[length] = '\n';
  return write_all(fd, std::string_view(line.data(), length + 1));
}

}  // namespace

Status check_pid_file(std::string_view path) {
  auto place = place_of(path);
  if (!place) return {};
  std::optional<UniqueFd> fd = open_existing(place->dir.get(), place->name.get());
  if (!fd) return {};
  auto free = sys::try_lock_file(fd->get(), sys::LockKind::Shared);
  if (!free || *free) return {};
  return refuse_second_instance(path, fd->get());
}

// The directory may belong to the unprivileged user, who may have planted a
// symbolic or hard link at the path: root never writes an existing file
// there. The pid goes into a new file under a temporary name, locked before
// anyone can see it, which then takes the path's place (the entry, not the
// file a link leads to). The lock lasts as long as the descriptor returned.
Result<UniqueFd> write_pid_file(std::string_view path) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  const int dir = place->dir.get();
  TemporaryName temporary{};
  auto fd = create_temporary(dir, temporary);
  if (!fd) return fail(fd.error());
  // Nobody else has the new file open: the lock is always free.
  const auto locked = sys::try_lock_file(fd->get(), sys::LockKind::Exclusive);
  Status written = !locked   ? fail(locked.error())
                   : *locked ? fill_pid_file(fd->get())
                             : fail(ErrorCode::AlreadyRunning);
  if (written) written = place_locked_file(path, dir, temporary.data(), place->name.get());
  // After a link the temporary name is a second entry; after a rename or a
  // failure it names nothing or a file nobody needs.
  ::unlinkat(dir, temporary.data(), 0);
  if (!written) return fail(written.error());
  return std::move(*fd);
}

void remove_pid_file(std::string_view path) noexcept {
  auto place = place_of(path);
  if (place) ::unlinkat(place->dir.get(), place->name.get(), 0);
}

}  // namespace tessvane
