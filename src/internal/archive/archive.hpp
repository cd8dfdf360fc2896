// Tar and gzip writers. The only place that touches the tar format or the
// compression library.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/sink.hpp"
#include "internal/errors/errors.hpp"

namespace wyrl::archive {

// gzip of a whole buffer at the default level (6); the header carries no
// file name and a zero time stamp.
Result<std::string> Gzip(std::string_view data);

// Decompresses a gzip stream of one or more members. More than maxOut bytes
// of output is an error ("gunzip: output too large"), so a small hostile
// input cannot exhaust memory.
Result<std::string> Gunzip(std::string_view data, size_t maxOut = size_t{1} << 34);

// The content of the regular file named `name` in a tar stream (ustar, with
// PAX or GNU long names), the last one when the name occurs more than once;
// nullopt when there is none. A truncated or malformed stream is an error.
Result<std::optional<std::string>> TarFileContent(std::string_view tar, std::string_view name);

// A streaming gzip writer: input is compressed in members of up to
// `memberSize` bytes each, so memory stays bounded whatever the total size.
// Readers see one ordinary gzip stream (multi-member streams are part of the
// format); input shorter than one member gives a single member.
class GzipWriter final : public common::ByteSink {
 public:
  explicit GzipWriter(common::ByteSink& out, size_t memberSize = 8u << 20)
      : out_(out), memberSize_(memberSize) {}
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  Status Write(std::string_view data) override;
  // Flushes the last member. Must be called once at the end.
  Status Close();

 private:
  // A full member is compressed on a second thread while the caller goes
  // on producing the next one; at most one is in flight, and members reach
  // `out` in order, so the bytes are the same as compressing inline.
  Status startMember();
  Status finishInFlight();
  common::ByteSink& out_;
  size_t memberSize_;
  std::string pending_;
  std::optional<std::future<Result<std::string>>> inFlight_;
  bool wroteMember_ = false;
};

struct TarEntry {
  std::string name;
  uint64_t size = 0;
  uint32_t mode = 0644;
  int64_t mtimeSec = 0;
  int32_t mtimeNsec = 0;  // a non-zero fraction adds a PAX "mtime" record
};

// POSIX tar writer (ustar headers, PAX extended headers where a field does
// not fit or the time has a fraction). Regular files only, owner and group
// ids 0 without names.
class TarWriter {
 public:
  explicit TarWriter(common::ByteSink& out) : out_(out) {}
  Status WriteHeader(const TarEntry& e);
  // Entry data; the total must equal the header's size.
  Status Write(std::string_view data);
  // Pads the last entry and writes the two end-of-archive blocks.
  Status Close();

 private:
  Status finishEntry();
  common::ByteSink& out_;
  uint64_t remaining_ = 0;
  uint64_t written_ = 0;
  bool open_ = false;
};

// Sink adapter that forwards into the current tar entry.
class TarEntrySink final : public common::ByteSink {
 public:
  explicit TarEntrySink(TarWriter& tw) : tw_(tw) {}
  Status Write(std::string_view data) override { return tw_.Write(data); }

 private:
  TarWriter& tw_;
};

}  // namespace wyrl::archive
