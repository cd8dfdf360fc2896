/*
 * These tests check the size and change statistics computed from apply_patch text and from unified
 * diffs against hand-counted values. BuildApplyPatchMetadata splits the text into one record per
 * file section plus totals, and FileMetaFromUnifiedDiff yields a single file record. Results are
 * compared through their JSON encoding via ToJSON, so every field and the field order are checked
 * at once.
 */
#include "internal/patchstats/patchstats.hpp"

#include <gtest/gtest.h>

namespace wyrl::patchstats {
namespace {

std::string encoded(const ApplyPatchMetadata& m) { return json::Encode(ToJSON(m)); }

TEST(PatchStats, ApplyPatchSectionsHandCounted) {
  struct Case {
    const char* name;
    std::string patch;
    std::string want;
  };
  // A section's size includes the '+' markers and the newlines between body lines:
  // "+one\n+two\n+three" is 5+5+6 = 16 characters. A newline after the end marker adds one
  // character (17) but no line.
  const Case cases[] = {
      {"one added file of three lines",
       "*** Begin Patch\n*** Add File: a.txt\n+one\n+two\n+three\n*** End Patch",
       R"({"files":[{"path":"a.txt","patch_type":"Add","num_lines":3,"num_words":3,"num_chars":16,"lines_added":3,"lines_removed":0}],"total_num_lines":3,"total_num_words":3,"total_num_chars":16,"total_lines_added":3,"total_lines_removed":0})"},
      {"trailing newline after the end marker joins the open section",
       "*** Begin Patch\n*** Add File: a.txt\n+one\n+two\n+three\n*** End Patch\n",
       R"({"files":[{"path":"a.txt","patch_type":"Add","num_lines":3,"num_words":3,"num_chars":17,"lines_added":3,"lines_removed":0}],"total_num_lines":3,"total_num_words":3,"total_num_chars":17,"total_lines_added":3,"total_lines_removed":0})"},
      // Update with a move marker and a removed line reading "---", an empty
      // delete section, an add whose path is trimmed; text before the first
      // header is ignored.
      {"update, move, delete and add in order",
       "junk before\n*** Begin Patch\n*** Update File: src/app.py\n*** Move to: src/main.py\n"
       "@@ def f():\n-    return 1\n+    return 2\n---\n*** Delete File: old.txt\n"
       "*** Add File:  spaced name.txt  \n+x\n*** End Patch",
       R"({"files":[)"
       R"({"path":"src/app.py","patch_type":"Update","num_lines":5,"num_words":14,"num_chars":68,"lines_added":1,"lines_removed":2},)"
       R"({"path":"old.txt","patch_type":"Delete","num_lines":0,"num_words":0,"num_chars":0,"lines_added":0,"lines_removed":0},)"
       R"({"path":"spaced name.txt","patch_type":"Add","num_lines":1,"num_words":1,"num_chars":2,"lines_added":1,"lines_removed":0}],)"
       R"("total_num_lines":6,"total_num_words":15,"total_num_chars":70,"total_lines_added":2,"total_lines_removed":2})"},
      {"multi-byte characters count once", "*** Add File: é.txt\n+héé",
       R"({"files":[{"path":"é.txt","patch_type":"Add","num_lines":1,"num_words":1,"num_chars":4,"lines_added":1,"lines_removed":0}],"total_num_lines":1,"total_num_words":1,"total_num_chars":4,"total_lines_added":1,"total_lines_removed":0})"},
      {"empty text", "",
       R"({"files":null,"total_num_lines":0,"total_num_words":0,"total_num_chars":0,"total_lines_added":0,"total_lines_removed":0})"},
      {"no section header", "*** Begin Patch\n+added\n-removed\n*** End Patch\n",
       R"({"files":null,"total_num_lines":0,"total_num_words":0,"total_num_chars":0,"total_lines_added":0,"total_lines_removed":0})"},
  };
  // The multi-byte case counts characters, not bytes: "+héé" is 4 characters though it is 6 bytes.
  // Without any section header, even a non-empty text gives "files":null and zero totals.
  for (const auto& c : cases)
    EXPECT_EQ(encoded(BuildApplyPatchMetadata(c.patch)), c.want) << c.name;
}

TEST(PatchStats, UnifiedDiffHandCounted) {
  struct Case {
    const char* name;
    std::string diff;
    FileMeta want;
  };
  const Case cases[] = {
      // File headers count in the size, not as added/removed.
      {"with file headers",
       "--- a/x.py\n+++ b/x.py\n@@ -1,2 +1,2 @@\n keep\n-old\n+new\n",
       {"", "", 6, 11, 54, 1, 1}},
      {"without file headers", "@@ -1 +1 @@\n-a\n+b\n+c", {"", "", 4, 7, 20, 2, 1}},
      {"a removed line reading --- is taken for a header",
       "@@ -1 +0,0 @@\n----\n",
       {"", "", 2, 5, 19, 0, 0}},
      {"empty", "", {"", "", 0, 0, 0, 0, 0}},
  };
  // Both sides go through ToJSON and Encode, so a mismatch shows as a readable JSON difference.
  for (const auto& c : cases) {
    FileMeta got = FileMetaFromUnifiedDiff(c.diff);
    EXPECT_EQ(json::Encode(ToJSON(got)), json::Encode(ToJSON(c.want))) << c.name;
  }
}

}  // namespace
}  // namespace wyrl::patchstats
