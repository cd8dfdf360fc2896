// Reads a file line by line with memory bounded by the longest line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/platform/fd.hpp"

namespace wyrl::common {

class LineReader {
 public:
  // Opens the file; check ok()/error() before use.
  explicit LineReader(const std::string& path, size_t maxLine = 0);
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

 private:
  bool fill();
  platform::Fd fd_;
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
