/*
 * Prints the last --lines lines of the log file to stdout. Having no log path or no log file yet
 * gives a message rather than an error.
 */
#include <cstdio>

#include "cmd/commands.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/logger/logger.hpp"

namespace wyrl::cmd {

Status RunConfigLogs(int64_t lines) {
  if (lines < 0) return fail("invalid --lines " + std::to_string(lines) + ": must be 0 or more");
  const std::string path = logger::LogPath();
  constexpr const char* kNoLog = "No log file yet. Run a wyrl command first.\n";
  if (path.empty()) {
    std::fputs(kNoLog, stdout);
    return {};
  }
  auto content = common::ReadFile(path);
  if (!content) {
    if (is(content.error(), common::kFileNotFound)) {
      std::fputs(kNoLog, stdout);
      return {};
    }
    return failWrap("reading log file", content.error());
  }
  // Splits on newlines. A trailing newline leaves an empty last piece, which is dropped below, so
  // "a\nb\n" gives two lines, not three.
  std::vector<std::string_view> pieces;
  std::string_view text = *content;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  if (pieces.empty()) {
    std::fputs("Log file is empty.\n", stdout);
    return {};
  }
  const size_t n = static_cast<size_t>(lines);
  // Keeps the last n lines: with 5 lines and n = 2, printing starts at index 3. n = 0 prints
  // nothing, and an n at or above the count prints everything.
  size_t first = n >= pieces.size() ? 0 : pieces.size() - n;
  std::string out;
  for (size_t i = first; i < pieces.size(); ++i) {
    out.append(pieces[i]);
    // Every printed line ends with a newline, even a last line that had none in the file.
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace wyrl::cmd
