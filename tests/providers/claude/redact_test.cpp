#include "providers/claude/redact.hpp"

#include <gtest/gtest.h>

#include "internal/json/json.hpp"
#include "support/scratch.hpp"

namespace wyrl::claude {
namespace {

// A context with one tool use of each kind the rules name.
RedactionContext sampleContext() {
  RedactionContext ctx;
  ctx.toolUsesByID["bash1"] = {"Bash", ""};
  ctx.toolUsesByID["read1"] = {"Read", "/src/main.go"};
  ctx.toolUsesByID["ask1"] = {"AskUserQuestion", ""};
  ctx.toolUsesByID["grep1"] = {"Grep", ""};
  ctx.toolUsesByID["edit1"] = {"Edit", "/src/x.go"};
  return ctx;
}

std::string redacted(const std::string& line) { return redactLine(line, sampleContext()).first; }

TEST(ClaudeRedact, LineRulesTable) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"thinking removed, all thinking gives []",
       R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"secret plan"}],"role":"assistant"}})",
       R"({"message":{"content":[],"role":"assistant"},"type":"assistant"})"},
      {"thinking removed, others kept in order",
       R"({"type":"assistant","message":{"content":["x",{"type":"thinking","thinking":"t"},{"type":"text","text":"hi"}]}})",
       R"({"message":{"content":["x",{"type":"text","text":"hi"}]},"type":"assistant"})"},
      {"bash success output emptied",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"bash1","content":"total 42\nfile"}]}})",
       R"({"message":{"content":[{"content":"","tool_use_id":"bash1","type":"tool_result"}]},"type":"user"})"},
      {"bash failure keeps trimmed error",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"bash1","is_error":true,"content":[{"type":"text","text":"  exit 1\n"},{"type":"text","text":"no such file  "}]}]}})",
       R"({"message":{"content":[{"content":"exit 1\n\nno such file","is_error":true,"tool_use_id":"bash1","type":"tool_result"}]},"type":"user"})"},
      {"read result becomes stub with path",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"read1","content":"package main\nfunc main() {}\n"}]}})",
       R"({"message":{"content":[{"content":"{\"file_path\":\"/src/main.go\",\"num_chars\":28,\"num_lines\":2,\"num_words\":5}","tool_use_id":"read1","type":"tool_result"}]},"type":"user"})"},
      {"failed read keeps its text",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"read1","is_error":true,"content":"File does not exist."}]}})",
       ""},
      {"unknown tool gets stub without path",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"elsewhere","content":"a b"}]}})",
       R"({"message":{"content":[{"content":"{\"num_chars\":3,\"num_lines\":1,\"num_words\":2}","tool_use_id":"elsewhere","type":"tool_result"}]},"type":"user"})"},
      {"ask user question kept", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"ask1","content":"blue"}]}})", ""},
      {"edit with both strings gets diff counts",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"e","name":"Edit","input":{"file_path":"/x","old_string":"a\nb","new_string":"a\nc"}}]}})",
       R"({"message":{"content":[{"id":"e","input":{"file_path":"/x","new_string":{"lines_added":1,"lines_modified":1,"lines_removed":1,"num_chars":3,"num_lines":2,"num_words":2},"old_string":{"num_chars":3,"num_lines":2,"num_words":2}},"name":"Edit","type":"tool_use"}]},"type":"assistant"})"},
      {"edit with only new string: no diff counts",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"e","name":"Edit","input":{"new_string":"x y"}}]}})",
       R"({"message":{"content":[{"id":"e","input":{"new_string":{"num_chars":3,"num_lines":1,"num_words":2}},"name":"Edit","type":"tool_use"}]},"type":"assistant"})"},
      {"write content becomes stats",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w","name":"Write","input":{"file_path":"/f","content":"a\n"}}]}})",
       R"({"message":{"content":[{"id":"w","input":{"content":{"num_chars":2,"num_lines":1,"num_words":1},"file_path":"/f"},"name":"Write","type":"tool_use"}]},"type":"assistant"})"},
      {"file-history backups removed",
       R"({"type":"file-history-snapshot","snapshot":{"messageId":"m","trackedFileBackups":{"/a":{"backupFileName":"x"}}}})",
       R"({"snapshot":{"messageId":"m"},"type":"file-history-snapshot"})"},
      {"hook stdout and stderr removed",
       R"({"type":"attachment","attachment":{"type":"hook_success","stdout":"out","stderr":"err","exitCode":0}})",
       R"({"attachment":{"exitCode":0,"type":"hook_success"},"type":"attachment"})"},
      {"two system reminders blanked",
       R"({"type":"user","message":{"content":"a<system-reminder>x\ny</system-reminder>b<system-reminder>z</system-reminder>c"}})",
       R"({"message":{"content":"a\u003csystem-reminder redacted/\u003eb\u003csystem-reminder redacted/\u003ec"},"type":"user"})"},
      {"retained bodies and lines",
       R"({"type":"user","toolUseResult":{"file":{"content":"x y z","lines":["a","b"],"numLines":2},"stdout":5}})",
       R"({"toolUseResult":{"file":{"content":{"num_chars":5,"num_lines":1,"num_words":3},"lines":{"num_lines":2},"numLines":2},"stdout":5},"type":"user"})"},
      {"image data becomes size",
       R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"aGVsbG8="}}]}})",
       R"({"message":{"content":[{"source":{"media_type":"image/png","size_bytes":5,"type":"base64"},"type":"image"}]},"type":"user"})"},
      {"invalid base64 counts characters",
       R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64","data":"!!!!!!!!!!"}}]}})",
       R"({"message":{"content":[{"source":{"size_bytes":10,"type":"base64"},"type":"image"}]},"type":"user"})"},
      // Blocks the rules did not touch keep their member order; all strings of
      // a re-encoded line get the HTML-safe escapes.
      {"html characters escaped in a changed line",
       R"({"type":"assistant","message":{"content":[{"type":"thinking"},{"type":"text","text":"a<b && c>d"}]}})",
       R"({"message":{"content":[{"type":"text","text":"a\u003cb \u0026\u0026 c\u003ed"}]},"type":"assistant"})"},
      {"truncated line copied", R"({"type":"user","message":{"content":"abc)", ""},
      {"plain user prompt untouched", R"({"type":"user","message":{"role":"user","content":"hello  world"}, "cwd": "/x"})", ""},
      {"empty line", "", ""},
      // Places real logs use that the rules above never reach.
      {"bash progress output",
       R"({"type":"progress","data":{"type":"bash_progress","output":"l1\nl2","fullOutput":"l1\nl2\nl3"}})",
       R"({"data":{"fullOutput":{"num_chars":8,"num_lines":3,"num_words":3},"output":{"num_chars":5,"num_lines":2,"num_words":2},"type":"bash_progress"},"type":"progress"})"},
      {"edited file snippet",
       R"({"type":"attachment","attachment":{"type":"edited_text_file","filename":"/f.css","snippet":"1\tbody {}"}})",
       R"({"attachment":{"filename":"/f.css","snippet":{"num_chars":9,"num_lines":1,"num_words":3},"type":"edited_text_file"},"type":"attachment"})"},
      {"sub-agent thinking inside a progress line",
       R"({"type":"progress","data":{"type":"agent_progress","message":{"type":"assistant","message":{"content":[{"type":"thinking","thinking":"t"}]}}}})",
       R"({"data":{"message":{"message":{"content":[]},"type":"assistant"},"type":"agent_progress"},"type":"progress"})"},
  };
  for (const auto& c : cases) {
    std::string want = c.want.empty() ? c.in : c.want;
    EXPECT_EQ(redacted(c.in), want) << c.name;
  }
}

TEST(ClaudeRedact, ContextIncludesSubAgentToolUses) {
  std::vector<std::string> lines = {
      R"({"type":"progress","data":{"type":"agent_progress","message":{"type":"assistant","message":{"content":[{"type":"tool_use","id":"sub1","name":"Read","input":{"file_path":"/etc/x"}}]}}}})",
      R"({"type":"progress","data":{"type":"agent_progress","message":{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"sub1","content":"FILE BODY"}]}}}})",
  };
  std::string out = redactRawLines(lines);
  EXPECT_EQ(out.find("FILE BODY"), std::string::npos) << out;
  EXPECT_NE(out.find("/etc/x"), std::string::npos) << out;
}

TEST(ClaudeRedact, SecretsScrubbedEverywhereButIdentifiers) {
  const std::string key = "AKIAIOSFODNN7EXAMPLQ";
  const std::string pat = "ghp_" + std::string(36, 'a');
  std::vector<std::string> lines = {
      R"({"type":"user","message":{"content":"my key is )" + key + R"("}})",
      R"({"type":"last-prompt","lastPrompt":"my token )" + pat + R"(","sessionId":")" + pat + R"("})",
      R"({"type":"queue-operation","content":"use )" + pat + R"( please"})",
  };
  std::string out = redactRawLines(lines);
  EXPECT_EQ(out.find(key), std::string::npos) << out;
  EXPECT_NE(out.find("my key is [REDACTED]"), std::string::npos) << out;
  EXPECT_NE(out.find("my token [REDACTED]"), std::string::npos) << out;
  EXPECT_NE(out.find("use [REDACTED] please"), std::string::npos) << out;
  // Identifier keys are never scrubbed, even when they look like secrets.
  EXPECT_NE(out.find("\"sessionId\":\"" + pat + "\""), std::string::npos) << out;
}

TEST(ClaudeRedact, LineDiffCounts) {
  struct Case {
    const char *a, *b;
    int64_t added, removed, modified;
  };
  const Case cases[] = {
      {"a\nb", "a\nc", 1, 1, 1},
      {"", "x\ny\n", 2, 0, 0},
      {"a\nb\n", "", 0, 2, 0},
      {"\n", "\n", 0, 0, 0},
      {"a\nb\nc\nd", "a\nx\nc\ny\nz", 3, 2, 2},
  };
  for (const auto& c : cases) {
    auto d = lineDiffCounts(c.a, c.b);
    EXPECT_EQ(d.added, c.added) << c.a << " vs " << c.b;
    EXPECT_EQ(d.removed, c.removed) << c.a << " vs " << c.b;
    EXPECT_EQ(d.modified, c.modified) << c.a << " vs " << c.b;
  }
}

TEST(ClaudeRedact, FileStreamsLinesAndReportsStart) {
  testing::ScratchDir dir;
  std::string path = dir.write(
      "s.jsonl",
      "{\"type\":\"summary\"}\n{\"type\":\"user\",\"timestamp\":\"2025-03-04T05:06:07.5Z\",\"message\":{\"content\":\"hi\"}}\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"thinking\"}]}}\n{\"truncated\":");
  common::StringSink out;
  auto info = RedactRawFile(path, types::Config{}, out);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->SessionStart, "2025-03-04T05-06-07Z");
  EXPECT_EQ(out.data(),
            "{\"type\":\"summary\"}\n{\"type\":\"user\",\"timestamp\":\"2025-03-04T05:06:07.5Z\",\"message\":{\"content\":\"hi\"}}\n"
            "{\"message\":{\"content\":[]},\"type\":\"assistant\"}\n{\"truncated\":\n");
  EXPECT_FALSE(RedactRawFile(dir.file("missing"), types::Config{}, out).has_value());
}

}  // namespace
}  // namespace wyrl::claude
