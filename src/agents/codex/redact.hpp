// Codex rollout redaction: each line is rewritten so that instructions,
// reasoning text, images, command and tool outputs, patch bodies and git
// remote URLs leave only hashes or size statistics behind, and every
// remaining secret is scrubbed. Lines nothing changes are copied byte for
// byte; changed lines are re-encoded compact with sorted keys.
//
// Rollouts come in two shapes: the current one wraps each record in
// {"timestamp", "type", "payload"}; older ones write the record itself as the
// line. Both get the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/sink.hpp"
#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"
#include "internal/secretscan/secretscan.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::codex {

// The dashed start time of a session: from the first "session_meta" line
// with a usable time stamp (the payload's, else the line's); "" when none.
std::string rawSessionStart(const std::vector<std::string>& lines);
// The same for one line ("" when the line gives none).
std::string lineSessionStart(std::string_view line);

// The envelope kind an older-format record (a line without envelope) stands
// for: "response_item" when it has a type, "state" for its state records,
// else "session_meta" (the first line).
std::string olderKind(const json::Value& record);

// (new line, changed).
std::pair<std::string, bool> redactLine(std::string_view line);

// Every line rewritten and followed by "\n".
std::string redactRawLines(const std::vector<std::string>& lines);

// Rewrites the lines of one file in order, one at a time (what the scrubber
// learns of member names is shared between them).
class LineRedactor {
 public:
  LineRedactor();
  ~LineRedactor();
  LineRedactor(const LineRedactor&) = delete;
  LineRedactor& operator=(const LineRedactor&) = delete;
  // The line as it leaves (the line itself when nothing changes).
  std::string operator()(std::string_view line);

 private:
  secretscan::NameMemo names_;
};

// How long a rollout must have been left unchanged before a last line
// without its "\n" is taken as complete (its writer stopped there).
inline constexpr int64_t kQuietSeconds = 300;

// Whether the file at path was last modified at least `seconds` ago.
bool quietFor(const std::string& path, int64_t seconds);

// Streams the redacted file to `out` in one pass; memory grows with the
// longest line only. A compressed rollout is read as the text it holds, and
// its artifact is named after the plain rollout. A last line without its
// "\n" in a file modified within kQuietSeconds is still being written: it
// is left out and the result is marked Partial (the caller does not record
// the file as shipped, so the line goes once complete or quiet). The
// configuration is not consulted.
Result<types::RedactInfo> RedactRawFile(const std::string& path, const types::Config& cfg,
                                        common::ByteSink& out);

// The exit code a tool output reports ("Process exited with code N" or
// "Exit code: N", whichever comes first); nullopt when there is none.
std::optional<int64_t> parseCodexExitCode(std::string_view text);

// What a shell tool's output becomes: its header lines, and after a failure
// a short snippet of the output; an abort notice as it is; "" for any text
// of another shape.
std::string redactFunctionCallOutput(std::string_view output);

// {"mime_type", "size_bytes"} of a data URL (no "mime_type" without a header).
json::Value imageMetaFromDataURL(std::string_view url);

}  // namespace wyrl::codex
