// Helpers of the redactor fuzz targets: an input is a session file, split
// into lines as the redactors read it, and written to one scratch file
// reused by every run. Include after check.hpp.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace wyrl_fuzz {

// Lines as a session file is read: split at "\n", a final "\n" ends the last
// line rather than starting an empty one.
inline std::vector<std::string> splitLines(std::string_view data) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    lines.emplace_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The complete lines of a file being written: everything up to its last
// "\n" (a last line without one is still being written).
inline std::string_view completeLines(std::string_view data) {
  const size_t lastNewline = data.rfind('\n');
  return lastNewline == std::string_view::npos ? std::string_view() : data.substr(0, lastNewline + 1);
}

inline const std::string& scratchPath() {
  static const std::string path = [] {
    std::string tmpl = std::string("/tmp/") + WYRL_FUZZ_TARGET + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) failCheck("mkstemp", __LINE__);
    ::close(fd);
    std::atexit([] { ::unlink(scratchPath().c_str()); });
    return tmpl;
  }();
  return path;
}

inline void writeScratch(std::string_view data) {
  int fd = ::open(scratchPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  CHECK(fd >= 0);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace wyrl_fuzz
