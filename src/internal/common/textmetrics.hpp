// Log walking, text metrics and tool categories shared by every provider.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"

namespace wyrl::common {

// Size statistics of a text: "num_chars", "num_lines", "num_words".
struct SizeStats {
  int64_t NumChars = 0;
  int64_t NumLines = 0;
  int64_t NumWords = 0;
};

// Skeleton metrics: "char_count", "word_count", "line_count",
// "code_block_count", "code_char_count".
struct SkeletonMetrics {
  int64_t CharCount = 0;
  int64_t WordCount = 0;
  int64_t LineCount = 0;
  int64_t CodeBlockCount = 0;
  int64_t CodeCharCount = 0;
};

// A "*.jsonl" file name of six bytes or more: the files WalkJSONL finds.
bool IsJSONLName(std::string_view name);

// Appends the full path of every file named as IsJSONLName takes
// under dir, depth first in name order. Only the listing of dir itself can
// fail; errors below it are ignored. Symbolic links are not followed.
Status WalkJSONL(const std::string& dir, std::vector<std::string>& out);

// Splits a stream into lines at "\n" ("\r" kept). No final empty line.
Result<std::vector<std::string>> ReadAllLines(std::istream& in);

// 0 for "", else 1 + newlines, less 1 when the text ends with a newline.
int64_t CountLines(std::string_view text);

// Code points (an invalid byte counts as one) and white-space separated words.
int64_t CountChars(std::string_view text);
int64_t CountWords(std::string_view text);

SizeStats TextSizeStats(std::string_view text);

// What a log line that does not parse leaves as: one valid JSON line
// (without its newline) with only the line's size,
// {"unparsed_line":{"num_chars":N,"num_lines":N,"num_words":N}}. A line cut
// by a crash may hold any part of a tool result, so nothing of it is kept.
std::string UnparsedLineJSON(std::string_view line);

// The same as the redacted logs carry them: an object with "num_chars",
// "num_lines" and "num_words".
json::Value TextSizeStatsJSON(std::string_view text);
SkeletonMetrics SkeletonTextMetrics(std::string_view text);
// The same as the skeletons carry them: an object with the five members.
json::Value SkeletonTextMetricsJSON(std::string_view text);

// What a skeleton keeps of a file path: "f." and the extension in lower
// case when it reads as a file type (1 to 8 ASCII letters or digits), else
// "f". A long or unusual "extension" may be a word of the file's name.
std::string SkeletonPathPlaceholder(std::string_view path);

// At most about 200 characters: cut after the first non-space character at
// or past position 200.
std::string TrimFailureSnippet(std::string_view text);

// "Bash", "Read", "Edit", "Write", "Grep", "Glob", "Task", "Tool" or "Other".
std::string NormalizeToolCategory(std::string_view toolName);

}  // namespace wyrl::common
