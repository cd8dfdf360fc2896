// Claude Code log redaction: each line is rewritten so that file contents,
// command and tool outputs, images, thinking, hook output and file-history
// backups leave only size statistics behind, system reminders are blanked,
// and every remaining secret is scrubbed. Lines nothing changes are copied
// byte for byte; changed lines are re-encoded compact with sorted keys.
#pragma once

#include <cstdint>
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

// Every line rewritten and followed by "\n".
std::string redactRawLines(const std::vector<std::string>& lines);

// Streams the redacted file to `out` (two passes over the file: the first
// collects tool uses and the session start; the second rewrites batches of
// lines on two cores). Memory is a few batches of about 1 MiB and the
// longest line. A last line without its "\n" belongs to a file still being
// written and is left out; it goes once complete.
Result<types::RedactInfo> RedactRawFile(const std::string& path, const types::Config& cfg,
                                        common::ByteSink& out);

struct LineDiff {
  int64_t added = 0, removed = 0, modified = 0;
};
LineDiff lineDiffCounts(std::string_view oldText, std::string_view newText);

}  // namespace wyrl::claude
