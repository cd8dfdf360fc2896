// Fuzzes the Claude Code redactor. Beyond "no crash, no leak, no undefined
// behaviour", every input (a session file: lines split at "\n") checks that
// - a line the redactor reports unchanged comes out byte for byte;
// - a line that is a JSON document comes out as a JSON document;
// - streaming the same bytes from a file (RedactRawFile) writes exactly what
//   the in-memory redaction of its complete lines gives (a last line without
//   its "\n" is left out).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/sink.hpp"
#include "internal/json/json.hpp"
#include "internal/types/config.hpp"
#include "providers/claude/redact.hpp"

#define WYRL_FUZZ_TARGET "claude_redact_fuzz"
#include "check.hpp"

namespace {

// Lines as a session file is read: split at "\n", a final "\n" ends the last
// line rather than starting an empty one.
std::vector<std::string> splitLines(std::string_view data) {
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

// One scratch file reused by every run.
const std::string& scratchPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/claude_redact_fuzz.XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) wyrl_fuzz::failCheck("mkstemp", __LINE__);
    ::close(fd);
    std::atexit([] { ::unlink(scratchPath().c_str()); });
    return std::string(tmpl);
  }();
  return path;
}

void writeScratch(std::string_view data) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wyrl;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = splitLines(input);

  const claude::RedactionContext ctx = claude::buildRedactionContext(lines);
  std::string expected;
  for (const auto& line : lines) {
    auto [out, changed] = claude::redactLine(line, ctx);
    if (!changed) CHECK(out == line);
    if (json::Validate(line)) CHECK(json::Validate(out).has_value());
    expected += out;
    expected += '\n';
  }
  CHECK(claude::redactRawLines(lines) == expected);

  // From a file, a last line without its "\n" is still being written and
  // stays out: the file gives the in-memory redaction of its complete lines.
  writeScratch(input);
  common::StringSink sink;
  auto info = claude::RedactRawFile(scratchPath(), types::Config{}, sink);
  CHECK(info.has_value());
  const size_t lastNewline = input.rfind('\n');
  const std::string_view complete =
      lastNewline == std::string_view::npos ? std::string_view() : input.substr(0, lastNewline + 1);
  CHECK(sink.data() == claude::redactRawLines(splitLines(complete)));
  return 0;
}
