// Byte sinks: where streamed output goes (a file, a buffer, standard
// output), and a self-deleting temporary file for staging output whose size
// must be known before it is copied on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/platform/fd.hpp"

namespace wyrl::common {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Collects everything in memory.
class StringSink final : public ByteSink {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& data() const { return data_; }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

// Writes to an open file descriptor it does not own; `name` is used in
// error messages.
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Counts bytes and discards them.
class CountingSink final : public ByteSink {
 public:
  Status Write(std::string_view data) override {
    count_ += data.size();
    return {};
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// A scratch file created in a directory and unlinked at once: only the open
// descriptor reaches it, so it disappears when this object goes away or the
// process dies. Write through sink(), then Size() and CopyTo() read it back.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, const std::string& prefix);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  ByteSink& sink() { return sink_; }
  // The name it was created under (gone from the directory; for messages).
  const std::string& path() const { return fd_.name(); }
  int fd() const { return fd_.get(); }
  Result<uint64_t> Size() const;
  // Copies the whole file, from its start, to out.
  Status CopyTo(ByteSink& out) const;
  // Empties the file for reuse.
  Status Truncate();

 private:
  explicit TempFile(platform::Fd fd) : fd_(std::move(fd)), sink_(fd_.get(), fd_.name()) {}
  void release();
  platform::Fd fd_;
  FdSink sink_;
};

// The directory for temporary files: $TMPDIR or /tmp.
std::string TempDir();

}  // namespace wyrl::common
