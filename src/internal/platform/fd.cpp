/*
 * Wraps POSIX descriptors in the move-only Fd and turns failed system calls into Error values.
 * ErrnoError copies errno first, before the string building that could change it, and maps ENOENT
 * and permission errors to sentinels callers can test. Reads, writes and flock waits retry on
 * EINTR. Open and MakePipe add close-on-exec so that exec'd programs do not inherit the
 * descriptors.
 */
#include "internal/platform/fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace wyrl::platform {

Error ErrnoError(std::string_view op, std::string_view path) {
  const int err = errno;
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(err);
  if (err == ENOENT) return Error(std::move(msg), kFileNotFound);
  if (err == EACCES || err == EPERM || err == EROFS)
    return Error(std::move(msg), kPermissionDenied);
  return Error(std::move(msg));
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

// The target's own descriptor is closed first; self-move is skipped, since it would otherwise
// close the descriptor it keeps.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Fd> Fd::Open(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return fail(ErrnoError("open", path));
  return Fd(fd, path);
}

namespace {
Result<size_t> readSome(int fd, char* buf, size_t size, std::string_view name) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    // 0 is passed back as the end of input; a short read is not topped up.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(ErrnoError("read", name));
  }
}
}  // namespace

Result<size_t> Fd::Read(char* buf, size_t size) const { return readSome(fd_, buf, size, name_); }

Result<std::string> Fd::ReadAll() const { return platform::ReadAll(fd_, name_); }

Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string out;
  // The input is read in 64 KiB chunks; an empty input gives an empty string.
  char buf[65536];
  for (;;) {
    auto n = readSome(fd, buf, sizeof buf, name);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Status Fd::WriteAll(std::string_view data) const { return platform::WriteAll(fd_, data, name_); }

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoError("write", name));
    }
    // write may take only part of the data; p advances by n and the rest goes on the next pass, so
    // 100 bytes may go as 60 and then 40.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status Fd::Close() {
  if (fd_ < 0) return {};
  // fd_ is cleared before close(2), so a second Close or the destructor cannot close the same
  // number again.
  const int fd = std::exchange(fd_, -1);
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return fail(ErrnoError("close", name_));
  return {};
}

// From here on the caller must close the number; the Fd no longer will.
int Fd::Release() { return std::exchange(fd_, -1); }

Status LockExclusive(const Fd& fd) {
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(ErrnoError("lock", fd.name()));
  }
  return {};
}

Result<bool> TryLockExclusive(const Fd& fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means the lock is held elsewhere, which is a plain false and not an error.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(ErrnoError("lock", fd.name()));
  }
  return true;
}

Result<Pipe> MakePipe() {
  int fds[2];
  // pipe2 sets O_CLOEXEC as it creates the pipe, so there is no moment when an exec could inherit
  // it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0], "pipe"), Fd(fds[1], "pipe")};
}

}  // namespace wyrl::platform
