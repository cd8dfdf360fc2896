/*
 * Backs the byte sinks and the scratch TempFile with plain descriptor calls. Writes go through
 * platform::WriteAll, and the file, unlinked at creation, is read back with pread and reset with
 * ftruncate.
 */
#include "internal/common/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/common/fileutil.hpp"

namespace wyrl::common {

Status FdSink::Write(std::string_view data) { return platform::WriteAll(fd_, data, name_); }

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

Result<TempFile> TempFile::Create(const std::string& dir, const std::string& prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  // mkostemp rewrites the six X's in place, so it needs a writable, NUL-terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return fail(ErrnoError("creating temporary file in", dir));
  // The name goes at once: the open descriptor keeps the data, and a process
  // killed before it is done leaves nothing behind.
  ::unlink(buf.data());
  return TempFile(platform::Fd(fd, std::string(buf.data())));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), sink_(fd_.get(), fd_.name()) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    sink_ = FdSink(fd_.get(), fd_.name());
  }
  return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() {
  fd_ = platform::Fd();
}

Result<uint64_t> TempFile::Size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return fail(ErrnoError("stat", fd_.name()));
  return static_cast<uint64_t>(st.st_size);
}

Status TempFile::CopyTo(ByteSink& out) const {
  constexpr size_t kBuffer = 1 << 20;
  // Not zeroed: a short file touches a page of it, not a megabyte.
  const auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
  off_t off = 0;
  for (;;) {
    // pread at an explicit offset leaves the descriptor's write position alone, so a copy can be
    // repeated and writing can go on afterwards.
    ssize_t n = ::pread(fd_.get(), buf.get(), kBuffer, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoError("read", fd_.name()));
    }
    if (n == 0) return {};
    if (auto r = out.Write(std::string_view(buf.get(), static_cast<size_t>(n))); !r) return r;
    off += n;
  }
}

Status TempFile::Truncate() {
  // Seeking back to 0 makes the next writes through sink() start at the beginning, rather than
  // leaving a hole before the old end.
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return fail(ErrnoError("truncate", fd_.name()));
  }
  return {};
}

}  // namespace wyrl::common
