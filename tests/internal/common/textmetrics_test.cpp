/*
 * Tests the text-measuring helpers: line, character and word counts, skeleton metrics with fenced
 * code blocks, snippet trimming by characters, mapping tool names to categories, reading lines
 * from a stream, and the recursive .jsonl walk over a scratch directory.
 */
#include "internal/common/textmetrics.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/scratch.hpp"

namespace wyrl::common {
namespace {

TEST(TextMetrics, CountLinesAndSizeStats) {
  struct Case {
    std::string text;
    int64_t lines, chars, words;
  };
  // Characters are code points, with each invalid byte counted as one, and words split on Unicode
  // white space. A trailing \n adds no line, but a lone \n is one line. The long case adds up as
  // 8+1+8+1+1+1+10+1+8+1+1+3 = 44; é and \xff join their neighbours, which leaves four words.
  const Case cases[] = {
      {"", 0, 0, 0},
      {"a", 1, 1, 1},
      {"a\n", 1, 2, 1},
      {"a\nb", 2, 3, 2},
      {"\n", 1, 1, 0},
      {"é", 1, 1, 1},                         // multi-byte counts once
      {"two  words\u00a0here", 1, 15, 3},     // NBSP separates words
      {"bad\xff byte", 1, 9, 2},              // an invalid byte is one character
      // Runs of eight ASCII bytes next to multi-byte spaces and invalid bytes.
      {"abcdefgh\tijklmnop\u00e9\u3000 qrstuvwxyz\xff" "12345678 \u2003end", 1, 44, 4},
  };
  for (const auto& c : cases) {
    auto s = TextSizeStats(c.text);
    EXPECT_EQ(s.NumLines, c.lines) << c.text;
    EXPECT_EQ(s.NumChars, c.chars) << c.text;
    EXPECT_EQ(s.NumWords, c.words) << c.text;
  }
}

TEST(TextMetrics, SkeletonMetrics) {
  auto empty = SkeletonTextMetrics("");
  // Unlike TextSizeStats, this counts a line for every newline plus one, so "" has one line and
  // "a\n" has two.
  EXPECT_EQ(empty.LineCount, 1);
  EXPECT_EQ(empty.CharCount + empty.WordCount + empty.CodeBlockCount + empty.CodeCharCount, 0);
  EXPECT_EQ(SkeletonTextMetrics("a\n").LineCount, 2);

  auto two = SkeletonTextMetrics("see\n```go\nfmt.Println()\n```\nand ```x``` end");
  EXPECT_EQ(two.CodeBlockCount, 2);
  // Bodies: "fmt.Println()\n" (14) and "" (the info string swallows "x").
  EXPECT_EQ(two.CodeCharCount, 14);
  // A fence that is never closed counts as no block.
  EXPECT_EQ(SkeletonTextMetrics("```py\nunclosed").CodeBlockCount, 0);
}

TEST(TextMetrics, TrimFailureSnippet) {
  // Text of 200 characters comes back whole and 300 a's come back as 201. 200 a's followed by "
  // bc" keep the spaces and the b.
  EXPECT_EQ(TrimFailureSnippet(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(TrimFailureSnippet(std::string(300, 'a')), std::string(201, 'a'));
  std::string spaced = std::string(200, 'a') + "   bc";
  EXPECT_EQ(TrimFailureSnippet(spaced), std::string(200, 'a') + "   b");
  // Characters, not bytes.
  std::string wide;
  // 250 two-byte é's are cut by code points, so 201 characters take 402 bytes.
  for (int i = 0; i < 250; ++i) wide += "é";
  EXPECT_EQ(TrimFailureSnippet(wide).size(), 201u * 2);
}

TEST(TextMetrics, NormalizeToolCategory) {
  // Matching is by exact, case-sensitive name: "bash", unknown names and the empty name all give
  // Other, while several aliases map to one category.
  const std::pair<const char*, const char*> cases[] = {
      {"Bash", "Bash"},       {"Shell", "Bash"},        {"bash", "Other"},
      {"exec_command", "Bash"}, {"read_file_v2", "Read"}, {"apply_patch", "Edit"},
      {"NotebookEdit", "Write"}, {"rg", "Grep"},         {"glob_file_search", "Glob"},
      {"Agent", "Task"},      {"Skill", "Tool"},        {"WebSearch", "Other"},
      {"", "Other"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(NormalizeToolCategory(name), want) << name;
}

TEST(TextMetrics, ReadAllLinesKeepsCarriageReturns) {
  // Lines split only on \n, so \r is kept. A final newline adds no empty line, and empty input
  // gives an empty vector rather than an error.
  std::istringstream in(std::string("x\r\n\ny"));
  auto lines = ReadAllLines(in);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, (std::vector<std::string>{"x\r", "", "y"}));
  std::istringstream trailing("a\nb\n");
  EXPECT_EQ(ReadAllLines(trailing)->size(), 2u);
  std::istringstream empty("");
  EXPECT_TRUE(ReadAllLines(empty)->empty());
}

TEST(TextMetrics, WalkJSONLFindsNestedLogsInNameOrder) {
  // Only names ending exactly in .jsonl are collected, from subdirectories too, in path order so
  // a/z.jsonl comes before b.jsonl. A missing root is an error.
  testing::ScratchDir dir;
  dir.write("b.jsonl", "");
  dir.write("a/z.jsonl", "");
  dir.write("a/notes.txt", "");
  dir.write("c.jsonl.bak", "");
  std::vector<std::string> out;
  ASSERT_TRUE(WalkJSONL(dir.path(), out).has_value());
  EXPECT_EQ(out, (std::vector<std::string>{dir.file("a/z.jsonl"), dir.file("b.jsonl")}));
  std::vector<std::string> none;
  EXPECT_FALSE(WalkJSONL(dir.file("missing"), none).has_value());
}

}  // namespace
}  // namespace wyrl::common
