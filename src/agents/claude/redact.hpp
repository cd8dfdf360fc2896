// Claude Code log redaction: each line is rewritten so that file contents,
// command and tool outputs, images, thinking, hook output, file-history
// backups, skill and command bodies and compaction summaries leave only
// size statistics or stubs behind, system reminders are blanked, and every
// remaining secret is scrubbed. What leaves is decided by one table
// (FieldTable): a text at a place the table does not let through leaves as
// its size statistics. Lines nothing changes are copied byte for byte;
// changed lines are re-encoded compact with sorted keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/common/sink.hpp"
#include "internal/errors/errors.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::claude {

// What becomes of a field of a line.
enum class FieldFate {
  Kept,      // identifiers and metadata: leave as they are, up to kMaxKeptText
  Scrubbed,  // words: leave secret-scrubbed
  Stub,      // leave as the stub a step made (or as the text that step left)
  Stats,     // leave as size statistics
  Removed,   // do not leave
  Line,      // a whole line carried inside another: its own kind's rules
};

// "kept", "scrubbed", "stub", "statistics", "removed" or "line".
std::string_view FieldFateName(FieldFate fate);

// One row of the table: a line kind ("*": every kind; "name": member names)
// and a path in it ("." between members, "[]" any list element, "*" any one
// member, "**" any run of members, "<naming>" a naming member, "{json}"
// inside a text holding JSON).
struct FieldRule {
  std::string_view Kind;
  std::string_view Path;
  FieldFate Fate;
};

// Every field the redactor knows. A text leaves only at a Kept, Scrubbed,
// Stub or Line place, or under a naming member (at most kMaxKeptText bytes);
// every other text leaves as its size statistics.
std::span<const FieldRule> FieldTable();

// Longer than this, a text at a Kept place or under a naming member is not a
// name and leaves as its size statistics.
inline constexpr std::size_t kMaxKeptText = 1024;

// A file whose last line has no "\n" and was not modified for this long was
// left so by its writer: the line goes as it is.
inline constexpr int64_t kQuietSeconds = 300;

struct ToolUseInfo {
  std::string Name;
  std::string FilePath;
};

struct RedactionContext {
  std::unordered_map<std::string, ToolUseInfo> toolUsesByID;
  // The tool's name, or "" for a tool use this file does not hold.
  std::string toolName(const std::string& id) const;
};

// Records the tool uses of one line (assistant messages, including those a
// sub-agent's progress line carries).
void addContextLine(RedactionContext& ctx, std::string_view line);
RedactionContext buildRedactionContext(const std::vector<std::string>& lines);

// (new line, changed).
std::pair<std::string, bool> redactLine(std::string_view line, const RedactionContext& ctx);

// Every line rewritten and followed by "\n". `unparsed`, when given, counts
// the lines that did not parse and went as their size statistics.
std::string redactRawLines(const std::vector<std::string>& lines, int64_t* unparsed = nullptr);

// Streams the redacted file to `out` (two passes over the file: the first
// collects tool uses and the session start; the second rewrites batches of
// lines on two cores). Memory is a few batches of about 1 MiB and the
// longest line. A last line without its "\n" in a file modified within
// kQuietSeconds is still being written: it is left out and the result is
// Partial (the file is not marked shipped); in a quiet file it goes.
Result<types::RedactInfo> RedactRawFile(const std::string& path, const types::Config& cfg,
                                        common::ByteSink& out);

struct LineDiff {
  int64_t added = 0, removed = 0, modified = 0;
};
LineDiff lineDiffCounts(std::string_view oldText, std::string_view newText);

}  // namespace wyrl::claude
