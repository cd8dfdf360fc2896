// Line statistics of file edits. Agents describe edits as apply-patch texts
// (one "*** <Op> File: <path>" section per file) or as unified diffs per file;
// before upload the bodies are replaced by these counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.hpp"

namespace wyrl::patchstats {

// One file of a patch. Encoded with the members in declaration order.
struct FileMeta {
  std::string Path;
  std::string PatchType;  // the section's operation word, or a diff's change type
  int64_t NumLines = 0;   // of the file's patch text, prefixes included
  int64_t NumWords = 0;
  int64_t NumChars = 0;
  int64_t LinesAdded = 0;    // lines beginning with "+"
  int64_t LinesRemoved = 0;  // lines beginning with "-"
};

// A whole patch: its files in section order and the sums over them.
struct ApplyPatchMetadata {
  std::vector<FileMeta> Files;  // encoded as null when there is no section
  int64_t TotalNumLines = 0;
  int64_t TotalNumWords = 0;
  int64_t TotalNumChars = 0;
  int64_t TotalLinesAdded = 0;
  int64_t TotalLinesRemoved = 0;
};

// Sections open at a "*** <Op> File: <path>" line; "*** Begin Patch" and
// "*** End Patch" lines and anything before the first section are not
// counted. Every other line of a section is part of its text, and a line
// beginning with "-" counts as removed even when it reads "---".
ApplyPatchMetadata BuildApplyPatchMetadata(std::string_view patch);

// Counts of one file's unified diff; Path and PatchType are left empty. The
// "---"/"+++" file header lines count in the size but not as removed/added.
FileMeta FileMetaFromUnifiedDiff(std::string_view diff);

// JSON objects with the members in the order above (no member omitted).
json::Value ToJSON(const FileMeta& f);
json::Value ToJSON(const ApplyPatchMetadata& m);

}  // namespace wyrl::patchstats
