// Codex skeletons: the content-free form of a rollout that an account in
// stats mode receives instead of its log. One JSON line per event that
// matters for usage statistics (session metadata, turn model, token counts,
// aborted turns, compactions, tool calls and their outputs, messages with
// text metrics in place of text). Tool arguments, outputs, reasoning and
// message texts never appear: texts become fixed stubs.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace wyrl::codex {

struct SkeletonFile {
  std::string Bytes;       // JSON lines, each followed by "\n"
  std::string SessionID;   // payload "id" of the first "session_meta" that has one
  std::string Timestamp;   // first non-empty "timestamp" of any line, as written
  std::string WorkingDir;  // payload "cwd" of the first "session_meta" that has one
};

// The skeleton of the rollout at `path`; only reading the file can fail.
Result<SkeletonFile> SkeletonRawFile(const std::string& path);
// The same for the rollout's bytes. The lines are redacted first.
SkeletonFile SkeletonRawJSONL(std::string_view data);

// The fixed text a message text is reduced to: a known marker prefix alone,
// "<turn_aborted></turn_aborted>", "x", or "" for a blank text.
std::string stubCodexText(std::string_view text);

}  // namespace wyrl::codex
