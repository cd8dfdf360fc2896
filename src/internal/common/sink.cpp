#include "internal/common/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/common/fileutil.hpp"

namespace wyrl::common {

Status FdSink::Write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoError("write", name_));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

Result<TempFile> TempFile::Create(const std::string& dir, const std::string& prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return fail(ErrnoError("creating temporary file in", dir));
  return TempFile(fd, std::string(buf.data()));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), sink_(fd_, path_) {
  other.fd_ = -1;
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    sink_ = FdSink(fd_, path_);
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  fd_ = -1;
  path_.clear();
}

Result<uint64_t> TempFile::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(ErrnoError("stat", path_));
  return static_cast<uint64_t>(st.st_size);
}

Status TempFile::CopyTo(ByteSink& out) const {
  std::vector<char> buf(1 << 20);
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoError("read", path_));
    }
    if (n == 0) return {};
    if (auto r = out.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !r) return r;
    off += n;
  }
}

Status TempFile::Truncate() {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    return fail(ErrnoError("truncate", path_));
  }
  return {};
}

}  // namespace wyrl::common
