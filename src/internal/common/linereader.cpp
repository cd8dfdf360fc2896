/*
 * Serves a file's lines from one buffer. fill() appends up to a megabyte, read either from the
 * descriptor or from a zstd decoder chosen at open, and Next() returns views into the buffer while
 * start_ moves past each line. Unread bytes move to the front only inside fill(). A failure sets
 * failed_ and err_, and Next() then returns false until Rewind().
 */
#include "internal/common/linereader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/common/fileutil.hpp"
#include "internal/zstd/zstd.hpp"

namespace wyrl::common {

namespace {
constexpr size_t kChunk = 1 << 20;
}

LineReader::LineReader(const std::string& path, size_t maxLine, Compressed compressed)
    : path_(path), maxLine_(maxLine) {
  auto fd = platform::Fd::Open(path, O_RDONLY);
  if (!fd) {
    err_ = fd.error();
    return;
  }
  fd_ = std::move(*fd);
  if (compressed == Compressed::Detect) {
    char head[4];
    ssize_t got;
    do {
      // pread at offset 0 peeks without moving the file position, so a plain read still starts at
      // the first byte; a file shorter than four bytes passes only what it has to HasMagic.
      got = ::pread(fd_.get(), head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0 && zstd::HasMagic(std::string_view(head, static_cast<size_t>(got)))) startDecoder();
  }
}

LineReader::~LineReader() = default;

void LineReader::startDecoder() { decoder_ = std::make_unique<zstd::Decoder>(fd_.get(), path_); }

bool LineReader::fillDecoded() {
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto got = decoder_->Read(buf_.data() + old, kChunk);
  // The buffer is cut back to the bytes actually decoded, or to its old size on error, so unfilled
  // room is never scanned.
  buf_.resize(old + (got ? *got : 0));
  if (!got) {
    failed_ = true;
    err_ = got.error();
    return false;
  }
  if (*got == 0) eof_ = true;
  return *got > 0;
}

bool LineReader::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  if (decoder_) return fillDecoded();
  const size_t old = buf_.size();
  // The room for the read is not zeroed first: only what the read fills is
  // kept, and a short file touches a page, not a megabyte. Nothing in the
  // filling may throw, so the error is described after it.
  ssize_t got = 0;
  int readErrno = 0;
  buf_.resize_and_overwrite(old + kChunk, [&](char* p, size_t) noexcept {
    do {
      got = ::read(fd_.get(), p + old, kChunk);
    } while (got < 0 && errno == EINTR);
    if (got < 0) readErrno = errno;
    return old + (got > 0 ? static_cast<size_t>(got) : 0);
  });
  if (got < 0) {
    failed_ = true;
    // ErrnoError formats the current errno, so the read's saved value is put back first.
    errno = readErrno;
    err_ = ErrnoError("read", fd_.name());
    return false;
  }
  if (got == 0) eof_ = true;
  return got > 0;
}

bool LineReader::Next(std::string_view& line) {
  if (!fd_.valid() || failed_) return false;
  size_t scanFrom = start_;
  for (;;) {
    size_t nl = buf_.find('\n', scanFrom);
    if (nl != std::string::npos) {
      if (maxLine_ > 0 && nl - start_ > maxLine_) {
        failed_ = true;
        err_ = Error("reading " + path_ + ": line too long");
        return false;
      }
      line = std::string_view(buf_).substr(start_, nl - start_);
      start_ = nl + 1;
      terminated_ = true;
      return true;
    }
    size_t consumed = start_;
    // This is checked before reading more. With maxLine 100 and 150 pending bytes without a
    // newline, the read fails here instead of growing the buffer further.
    if (maxLine_ > 0 && buf_.size() - start_ > maxLine_) {
      failed_ = true;
      err_ = Error("reading " + path_ + ": line too long");
      return false;
    }
    size_t pendingLen = buf_.size() - start_;
    if (!fill()) {
      if (failed_) return false;
      if (buf_.size() > start_) {
        line = std::string_view(buf_).substr(start_);
        // start_ now reaches the end, so on the next call nothing is pending, fill() returns false
        // at eof_, and Next reports the end.
        start_ = buf_.size();
        terminated_ = false;
        return true;
      }
      return false;
    }
    // fill() moved the unread data to the front of the buffer.
    (void)consumed;
    // After fill() the pending bytes sit at 0..pendingLen and were already searched for a newline,
    // so the scan resumes where the new data begins.
    scanFrom = pendingLen;
  }
}

Status LineReader::Rewind() {
  if (!fd_.valid()) return fail(err_);
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return fail(ErrnoError("seek", path_));
  // A new decoder is built so decoding starts over from the rewound descriptor. failed_ is cleared
  // too, so a reader stopped by a long line can be used again.
  if (decoder_) startDecoder();
  buf_.clear();
  start_ = 0;
  eof_ = false;
  failed_ = false;
  return {};
}

}  // namespace wyrl::common
