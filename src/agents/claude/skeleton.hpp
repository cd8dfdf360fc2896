// Claude Code skeletons: the content-free form of a session that an account
// in stats mode receives instead of its log. One JSON line per user or
// assistant message keeps the message's metadata (ids, model, usage, stop
// reason), the shape of its content (which blocks, which tools, which
// results failed), text metrics in place of text, and tool inputs reduced to
// enumerated values and file-extension placeholders. Nothing a person wrote
// or a tool produced leaves: texts become fixed stubs.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"

namespace wyrl::claude {

struct SkeletonFile {
  std::string Bytes;       // JSON lines, each followed by "\n"
  std::string SessionID;   // first non-empty "sessionId"
  std::string Timestamp;   // first non-empty "timestamp", as written
  std::string WorkingDir;  // first non-empty "cwd"
};

// The skeleton of the session file at `path`. The lines are redacted first,
// so the metrics count what a content upload would have sent.
Result<SkeletonFile> SkeletonRawFile(const std::string& path);
// The same for the file's bytes.
SkeletonFile SkeletonRawBytes(std::string_view data);

// (skeleton line, produced): only user and assistant message lines produce one.
std::pair<std::string, bool> skeletonizeLine(std::string_view line);

// The fixed text a message text is reduced to: a known marker prefix alone,
// "[Request interrupted]", "" for a blank text, else "x" (always "x" for a
// compaction summary).
std::string stubStringContent(std::string_view text, bool compaction);

// A tool input with every free text removed: texts become "", lists keep
// their length, objects keep only non-text members, file paths as
// extension placeholders and a few enumerated members.
json::Value scrubToolInput(const json::Value& input);

}  // namespace wyrl::claude
