#include "agents/claude/skeleton.hpp"

#include <gtest/gtest.h>

#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "support/scratch.hpp"

namespace wyrl::claude {
namespace {

constexpr const char* kEmptyMetrics =
    R"("text_metrics":{"char_count":0,"code_block_count":0,"code_char_count":0,"line_count":1,"word_count":0})";

struct LineCase {
  const char* name;
  std::string in;
  std::string want;  // "" = no skeleton line
};

TEST(ClaudeSkeleton, Lines) {
  const std::vector<LineCase> cases = {
      {"summary lines produce nothing", R"({"type":"summary","summary":"secret plan"})", ""},
      {"system lines produce nothing", R"({"type":"system","content":"x"})", ""},
      {"not an object", R"(["user"])", ""},
      {"a prompt becomes x with its metrics; only kept keys stay",
       R"({"type":"user","cwd":"/home/a/proj","uuid":"u1","sessionId":"s1","timestamp":"t","isMeta":false,)"
       R"("message":{"role":"user","content":"add a test","extra":"no"}})",
       R"({"isMeta":false,"message":{"content":"x","role":"user"},"sessionId":"s1",)"
       R"("text_metrics":{"char_count":10,"code_block_count":0,"code_char_count":0,"line_count":1,"word_count":3},)"
       R"("timestamp":"t","type":"user"})"},
      {"a command keeps its marker prefix only",
       R"({"type":"user","message":{"role":"user","content":"<command-name>/deploy prod</command-name>"}})",
       R"({"message":{"content":"\u003ccommand-name\u003e","role":"user"},"text_metrics":{"char_count":41,)"
       R"("code_block_count":0,"code_char_count":0,"line_count":1,"word_count":2},"type":"user"})"},
      {"an interruption is a fixed stub",
       R"({"type":"user","message":{"content":"[Request interrupted by user for tool use]"}})",
       R"({"message":{"content":"[Request interrupted]"},"text_metrics":{"char_count":42,)"
       R"("code_block_count":0,"code_char_count":0,"line_count":1,"word_count":7},"type":"user"})"},
      {"a compaction summary is x even with a marker prefix",
       R"({"type":"user","isCompactSummary":true,"message":{"content":"This session is being continued from"}})",
       R"({"isCompactSummary":true,"message":{"content":"x"},"text_metrics":{"char_count":36,)"
       R"("code_block_count":0,"code_char_count":0,"line_count":1,"word_count":6},"type":"user"})"},
      {"the same text outside a compaction keeps its prefix",
       R"({"type":"user","message":{"content":"This session is being continued from"}})",
       R"({"message":{"content":"This session is being continued"},"text_metrics":{"char_count":36,)"
       R"("code_block_count":0,"code_char_count":0,"line_count":1,"word_count":6},"type":"user"})"},
      {"a missing message is {} with empty metrics", R"({"type":"assistant"})",
       std::string(R"({"message":{},)") + kEmptyMetrics + R"(,"type":"assistant"})"},
      {"assistant blocks: text, tool use, thinking dropped; metrics over the text blocks",
       R"({"type":"assistant","requestId":"r1","message":{"id":"m1","model":"claude-x","role":"assistant",)"
       R"("stop_reason":"tool_use","usage":{"input_tokens":3},"content":[)"
       R"({"type":"thinking","thinking":"hmm secret"},{"type":"text","text":"two words"},)"
       R"({"type":"text","text":"```go\nfmt\n```"},)"
       R"({"type":"tool_use","id":"tu1","name":"Read","input":{"file_path":"/src/C.TSX","limit":5}},)"
       R"({"type":"tool_use","id":"tu2","name":"Bash","input":{"command":"rm -rf /","description":"d"}},)"
       R"({"type":"tool_use","id":"tu3","name":"Grep","input":{"pattern":"p","output_mode":"content"}}]}})",
       R"({"message":{"content":[{"text":"x","type":"text"},{"text":"x","type":"text"},)"
       R"({"id":"tu1","input":{"file_path":"f.tsx","limit":5},"name":"Read","type":"tool_use"},)"
       R"({"id":"tu2","input":{},"name":"Bash","type":"tool_use"},)"
       R"({"id":"tu3","input":{"output_mode":"content"},"name":"Grep","type":"tool_use"}],)"
       R"("id":"m1","model":"claude-x","role":"assistant","stop_reason":"tool_use","usage":{"input_tokens":3}},)"
       R"("requestId":"r1","text_metrics":{"char_count":23,"code_block_count":1,"code_char_count":4,)"
       R"("line_count":4,"word_count":5},"type":"assistant"})"},
      {"tool results keep is_error and lose their content",
       R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1",)"
       R"("is_error":true,"content":"Error: /home/a/secret.txt"},{"type":"image","source":{}}]}})",
       std::string(R"({"message":{"content":[{"content":"","is_error":true,"tool_use_id":"tu1",)"
                   R"("type":"tool_result"}],"role":"user"},)") +
           kEmptyMetrics + R"(,"type":"user"})"},
      {"content neither text nor a list of objects becomes \"\"",
       R"({"type":"user","message":{"content":[1,"a"]}})",
       std::string(R"({"message":{"content":""},)") + kEmptyMetrics + R"(,"type":"user"})"},
  };
  for (const auto& c : cases) {
    auto [out, ok] = skeletonizeLine(c.in);
    EXPECT_EQ(ok, !c.want.empty()) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(ClaudeSkeleton, ToolInputKeepsShapeNotText) {
  auto in = json::Parse(
      R"({"todos":[{"content":"fire bob","status":"pending","priority":3}],"edits":["a","b"],)"
      R"("nested":{"path":"/x/Makefile","note":"n","flag":true,"none":null},"subagent_type":"general"})");
  ASSERT_TRUE(in);
  EXPECT_EQ(
      json::Encode(scrubToolInput(*in)),
      R"({"edits":["",""],"nested":{"flag":true,"none":null,"path":"f"},"subagent_type":"general",)"
      R"("todos":[{"priority":3,"status":"pending"}]})");
  EXPECT_EQ(json::Encode(scrubToolInput(json::Value::String("ls -la ~/secret"))), R"("")");
}

TEST(ClaudeSkeleton, PathPlaceholderKeepsOnlyShortPlainExtensions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/src/Main.GO", "f.go"},
      {"Makefile", "f"},
      {"C:\\work\\notes.md", "f.md"},
      {"/a.dir/file", "f"},
      {"/x/notes.Q3 layoffs", "f"},
      {"/x/report.acquisition", "f"},  // longer than an extension, maybe a word
      {"/x/archive.tar-gz", "f"},
      {"/x/trailing.", "f"},
      {"/x/data.jsonl", "f.jsonl"},
      {"/x/caf\xc3\xa9.\xc3\xa9t\xc3\xa9", "f"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(common::SkeletonPathPlaceholder(path), want) << path;
}

TEST(ClaudeSkeleton, FileMetaComesFromRawLinesAndTextIsRedactedFirst) {
  testing::ScratchDir dir;
  // The first line has only a timestamp, the second the session and the
  // working directory: each value is taken from whichever line has it.
  const std::string path = dir.write(
      "s.jsonl",
      R"({"type":"summary","timestamp":"2025-01-02T03:04:05Z"})"
      "\n"
      R"({"type":"user","sessionId":"abc","cwd":"/home/a/proj","message":{"role":"user","content":"hi"}})"
      "\n\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"key AKIAIOSFODNN7EXAMPLQ"}]}})"
      "\n");
  auto sk = SkeletonRawFile(path);
  ASSERT_TRUE(sk) << sk.error().message();
  EXPECT_EQ(sk->SessionID, "abc");
  EXPECT_EQ(sk->Timestamp, "2025-01-02T03:04:05Z");
  EXPECT_EQ(sk->WorkingDir, "/home/a/proj");
  auto lines = common::SplitLines(sk->Bytes);
  ASSERT_EQ(lines.size(), 2u) << sk->Bytes;
  EXPECT_EQ(sk->Bytes.back(), '\n');
  EXPECT_EQ(sk->Bytes.find("/home/a/proj"), std::string::npos);
  EXPECT_EQ(sk->Bytes.find("AKIA"), std::string::npos);
  // The metrics count the redacted text ("key [REDACTED]"), not the key.
  EXPECT_NE(std::string(lines[1]).find(R"("char_count":14,)"), std::string::npos) << lines[1];

  auto empty = SkeletonRawFile(dir.write("e.jsonl", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Bytes, "");
  EXPECT_EQ(empty->SessionID + empty->Timestamp + empty->WorkingDir, "");

  EXPECT_FALSE(SkeletonRawFile(dir.file("missing.jsonl")));
}

}  // namespace
}  // namespace wyrl::claude
