// Reads a file line by line with memory bounded by the longest line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/platform/fd.hpp"

namespace wyrl::zstd {
class Decoder;
}

namespace wyrl::common {

// Whether a reader decodes a compressed file: with Detect, a file that
// begins with the zstd magic number is read as the text it decompresses to
// (a stream, memory bounded as for a plain file); any other is read as is.
enum class Compressed { No, Detect };

class LineReader {
 public:
  // Opens the file; check ok()/error() before use.
  explicit LineReader(const std::string& path, size_t maxLine = 0,
                      Compressed compressed = Compressed::No);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool ok() const { return fd_.valid(); }
  const Error& error() const { return err_; }

  // The next line without its "\n" (a "\r" before it is kept). Returns
  // false at the end of the file or on a read error (see failed()). The
  // view stays valid until the next call. A final line without "\n" is
  // returned; a final "\n" gives no extra empty line. With maxLine > 0, a
  // longer line is a read error.
  bool Next(std::string_view& line);
  bool failed() const { return failed_; }
  // Whether the line Next returned last ended with "\n" (only the final
  // line of a file can lack it).
  bool terminated() const { return terminated_; }

  // Starts again from the beginning of the file.
  Status Rewind();

  // Whether the file is being decompressed.
  bool decompressing() const { return decoder_ != nullptr; }

 private:
  bool fill();
  bool fillDecoded();
  void startDecoder();
  platform::Fd fd_;
  std::unique_ptr<zstd::Decoder> decoder_;
  std::string path_;
  size_t maxLine_;
  std::string buf_;
  size_t start_ = 0;  // start of unread data in buf_
  bool eof_ = false;
  bool failed_ = false;
  bool terminated_ = false;
  Error err_;
};

}  // namespace wyrl::common
