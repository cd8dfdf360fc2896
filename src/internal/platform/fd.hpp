// The one owner of an open file descriptor, and the program's wording of
// system-call failures.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace wyrl::platform {

// The file (or directory) does not exist.
inline constexpr Sentinel kFileNotFound{"no such file or directory"};

// The caller may not do this to the file (EACCES, EPERM, or a read-only
// file system).
inline constexpr Sentinel kPermissionDenied{"permission denied"};

// "<op> <path>: <strerror(errno)>" for the current errno; ENOENT carries
// kFileNotFound, EACCES, EPERM and EROFS kPermissionDenied.
Error ErrnoError(std::string_view op, std::string_view path);

// Reads a descriptor owned elsewhere (standard input, for example) to its
// end; `name` is used in error messages.
Result<std::string> ReadAll(int fd, std::string_view name);

// Writes all of data to a descriptor owned elsewhere, continuing after short
// writes and EINTR; `name` is used in error messages.
Status WriteAll(int fd, std::string_view data, std::string_view name);

// A move-only open file descriptor, closed when the object goes away. Every
// descriptor the program opens lives in one of these, so none leaks on an
// early return. Close() reports the result of close(2): a file that was
// written must be closed with it, because a failed close can mean lost data.
// The destructor closes silently (it runs on error paths, where the first
// error is the one worth reporting).
class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd; `name` (a path or a description such as
  // "standard input") is used in error messages.
  Fd(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  // open(2) with O_CLOEXEC added. Errors read "open <path>: <reason>".
  static Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  const std::string& name() const { return name_; }

  // One read(2), retried on EINTR; 0 at the end of the input.
  Result<size_t> Read(char* buf, size_t size) const;
  // Reads from the current position to the end of the input.
  Result<std::string> ReadAll() const;
  // Writes all of data, continuing after short writes and EINTR.
  Status WriteAll(std::string_view data) const;

  // Closes the descriptor and reports a failure of close(2). Calling it on
  // an empty Fd does nothing.
  Status Close();
  // Gives up ownership without closing; returns the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string name_;
};

// A pipe whose two ends are close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> MakePipe();

// Takes an exclusive flock on the open file, waiting as long as it takes
// (interrupted waits are resumed). Closing the descriptor releases it.
Status LockExclusive(const Fd& fd);

// Takes an exclusive flock on the open file without waiting: false when
// another open file description holds it.
Result<bool> TryLockExclusive(const Fd& fd);

}  // namespace wyrl::platform
