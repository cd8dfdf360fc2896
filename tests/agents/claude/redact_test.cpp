#include "agents/claude/redact.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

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
  const Case
      cases[] =
          {
              {"thinking removed, all thinking gives []",
               R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"secret plan"}],"role":"assistant"}})",
               R"({"message":{"content":[],"role":"assistant"},"type":"assistant"})"},
              {"thinking removed, others kept in order",
               R"({"type":"assistant","message":{"content":["x",{"type":"thinking","thinking":"t"},{"type":"text","text":"hi"}]}})",
               R"({"message":{"content":[{"num_chars":1,"num_lines":1,"num_words":1},{"type":"text","text":"hi"}]},"type":"assistant"})"},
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
              {"ask user question kept",
               R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"ask1","content":"blue"}]}})",
               ""},
              {"edit with both strings gets diff counts",
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"e","name":"Edit","input":{"file_path":"/x","old_string":"a\nb","new_string":"a\nc"}}]}})",
               R"({"message":{"content":[{"id":"e","input":{"file_path":"/x","new_string":{"lines_added":1,"lines_modified":1,"lines_removed":1,"num_chars":3,"num_lines":2,"num_words":2},"old_string":{"num_chars":3,"num_lines":2,"num_words":2}},"name":"Edit","type":"tool_use"}]},"type":"assistant"})"},
              {"edit with only new string: no diff counts",
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"e","name":"Edit","input":{"new_string":"x y"}}]}})",
               R"({"message":{"content":[{"id":"e","input":{"new_string":{"num_chars":3,"num_lines":1,"num_words":2}},"name":"Edit","type":"tool_use"}]},"type":"assistant"})"},
              {"each multi-edit pair becomes stats like an edit",
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"m","name":"MultiEdit","input":{"file_path":"/m","edits":[{"old_string":"a\nb","new_string":"a\nc","replace_all":true}]}}]}})",
               R"({"message":{"content":[{"id":"m","input":{"edits":[{"new_string":{"lines_added":1,"lines_modified":1,"lines_removed":1,"num_chars":3,"num_lines":2,"num_words":2},"old_string":{"num_chars":3,"num_lines":2,"num_words":2},"replace_all":true}],"file_path":"/m"},"name":"MultiEdit","type":"tool_use"}]},"type":"assistant"})"},
              {"notebook cell source becomes stats",
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"n","name":"NotebookEdit","input":{"notebook_path":"/n.ipynb","new_source":"x y"}}]}})",
               R"({"message":{"content":[{"id":"n","input":{"new_source":{"num_chars":3,"num_lines":1,"num_words":2},"notebook_path":"/n.ipynb"},"name":"NotebookEdit","type":"tool_use"}]},"type":"assistant"})"},
              {"write content becomes stats",
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w","name":"Write","input":{"file_path":"/f","content":"a\n"}}]}})", R"({"message":{"content":[{"id":"w","input":{"content":{"num_chars":2,"num_lines":1,"num_words":1},"file_path":"/f"},"name":"Write","type":"tool_use"}]},"type":"assistant"})"},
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
              // Copies rebuilt for their bodies still lose their images' data.
              {"image in an answered question's result copy",
               R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"ask1","content":"x"}]},"toolUseResult":{"answers":{"q":"a"},"stdout":"body","image":{"type":"base64","data":"aGVsbG8="}}})",
               R"({"message":{"content":[{"type":"tool_result","tool_use_id":"ask1","content":"x"}]},"toolUseResult":{"answers":{"q":"a"},"image":{"size_bytes":5,"type":"base64"},"stdout":{"num_chars":4,"num_lines":1,"num_words":1}},"type":"user"})"},
              {"image in a hook's output attachment",
               R"({"type":"attachment","attachment":{"type":"hook_success","content":"out","hookName":"h","image":{"type":"base64","media_type":"image/png","data":"aGVsbG8="}}})",
               R"({"attachment":{"content":{"num_chars":3,"num_lines":1,"num_words":1},"hookName":"h","image":{"media_type":"image/png","size_bytes":5,"type":"base64"},"type":"hook_success"},"type":"attachment"})"},
              {"image in another attachment rebuilt for its body",
               R"({"type":"attachment","attachment":{"type":"file","content":"abc","image":{"type":"base64","data":"aGVsbG8="}}})",
               R"({"attachment":{"content":{"num_chars":3,"num_lines":1,"num_words":1},"image":{"size_bytes":5,"type":"base64"},"type":"file"},"type":"attachment"})"},
              // Blocks the rules did not touch keep their member order; all strings of
              // a re-encoded line get the HTML-safe escapes.
              {"html characters escaped in a changed line",
               R"({"type":"assistant","message":{"content":[{"type":"thinking"},{"type":"text","text":"a<b && c>d"}]}})",
               R"({"message":{"content":[{"type":"text","text":"a\u003cb \u0026\u0026 c\u003ed"}]},"type":"assistant"})"},
              {"truncated line as its statistics", R"({"type":"user","message":{"content":"abc)",
               R"({"unparsed_line":{"num_chars":40,"num_lines":1,"num_words":1}})"},
              {"plain user prompt untouched",
               R"({"type":"user","message":{"role":"user","content":"hello  world"}, "cwd": "/x"})",
               ""},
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
      R"({"type":"last-prompt","lastPrompt":"my token )" + pat + R"(","sessionId":")" + pat +
          R"("})",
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
  std::string path = dir.write("s.jsonl",
                               "{\"type\":\"summary\"}\n{\"type\":\"user\",\"timestamp\":\"2025-03-"
                               "04T05:06:07.5Z\",\"message\":{\"content\":\"hi\"}}\n"
                               "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":"
                               "\"thinking\"}]}}\n{\"truncated\":\n");
  common::StringSink out;
  auto info = RedactRawFile(path, types::Config{}, out);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->SessionStart, "2025-03-04T05-06-07Z");
  EXPECT_EQ(out.data(),
            "{\"type\":\"summary\"}\n{\"type\":\"user\",\"timestamp\":\"2025-03-04T05:06:07.5Z\","
            "\"message\":{\"content\":\"hi\"}}\n"
            "{\"message\":{\"content\":[]},\"type\":\"assistant\"}\n"
            "{\"unparsed_line\":{\"num_chars\":13,\"num_lines\":1,\"num_words\":1}}\n");
  EXPECT_EQ(info->UnparsedLines, 1);
  EXPECT_FALSE(info->Partial);
  EXPECT_FALSE(RedactRawFile(dir.file("missing"), types::Config{}, out).has_value());
}

// A file still being written ends in a partial line: it is left out whole
// and the result is partial (the file is not marked shipped; it goes once
// complete). In a file nobody wrote for kQuietSeconds the line was left so
// and goes. A complete line that is not JSON leaves as its statistics only,
// and is counted.
TEST(ClaudeRedact, FileLeavesOutAnUnfinishedLastLine) {
  const std::string token = "ghp_" + std::string(36, 'b');
  testing::ScratchDir dir;
  struct Case {
    const char* name;
    std::string in;
    bool quiet;
    std::string want;
    bool partial;
    int64_t unparsed;
  };
  const Case cases[] = {
      {"partial last line dropped",
       "{\"type\":\"summary\"}\n{\"type\":\"user\",\"toolUseResult\":{\"file\":{\"content\":"
       "\"key " +
           token,
       false, "{\"type\":\"summary\"}\n", true, 0},
      {"only a partial line", "{\"type\":\"user\",\"message\":{\"content\":\"" + token, false, "",
       true, 0},
      {"last line without newline", "{\"type\":\"summary\"}", false, "", true, 0},
      {"quiet file: cut last line goes as its statistics",
       "{\"type\":\"summary\"}\n{\"type\":\"user\",\"message\":{\"content\":\"" + token, true,
       "{\"type\":\"summary\"}\n{\"unparsed_line\":{\"num_chars\":77,\"num_lines\":1,\"num_"
       "words\":1}}\n",
       false, 1},
      {"quiet file: complete last line without newline goes", "{\"type\":\"summary\"}", true,
       "{\"type\":\"summary\"}\n", false, 0},
      {"broken complete line as its statistics",
       "not json " + token + " end\n{\"type\":\"summary\"}\n", false,
       "{\"unparsed_line\":{\"num_chars\":53,\"num_lines\":1,\"num_words\":4}}\n{\"type\":"
       "\"summary\"}\n",
       false, 1},
      {"non-object JSON line as statistics", "[\"" + token + "\"]\n", false,
       "[{\"num_chars\":40,\"num_lines\":1,\"num_words\":1}]\n", false, 0},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("s.jsonl", c.in);
    if (c.quiet) {
      const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimes(path.c_str(), old), 0);
    }
    common::StringSink out;
    auto info = RedactRawFile(path, types::Config{}, out);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(out.data(), c.want) << c.name;
    EXPECT_EQ(info->Partial, c.partial) << c.name;
    EXPECT_EQ(info->UnparsedLines, c.unparsed) << c.name;
  }
}

// A big file is read in batches of about a megabyte, two at a time on two
// cores: tool uses must still resolve across batches (a result before its
// tool use, an id used again later, where the last use wins) exactly as when
// the lines are read one by one.
TEST(ClaudeRedact, FileInBatchesRedactsLikeLineByLine) {
  std::string pad = "{\"type\":\"progress\",\"pad\":[0";
  for (int i = 0; i < 350'000; ++i) pad += ",0";
  pad += "]}";  // 700 KB: two of them fill a batch
  auto use = [](std::string id, std::string name, std::string file) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
           R"(","name":")" + name + R"(","input":{"file_path":")" + file + R"("}}]}})";
  };
  auto result = [](std::string id, std::string text) {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
           R"(","content":")" + text + R"("}]}})";
  };
  const std::vector<std::string> lines = {
      result("dup", "first answer"),
      use("dup", "Read", "/a.txt"),
      result("late", "early answer"),
      pad,
      pad,  // batch 1
      use("dup", "Bash", "/ignored"),
      result("dup", "second answer"),
      pad,
      pad,  // batch 2
      pad,
      use("late", "Read", "/b.txt"),
      pad,  // batch 3, next pair
  };
  std::string file;
  for (const auto& l : lines) file += l + "\n";
  testing::ScratchDir dir;
  const std::string path = dir.write("big.jsonl", file + "{\"type\":\"user\",\"unfinished");
  common::StringSink out;
  ASSERT_TRUE(RedactRawFile(path, types::Config{}, out).has_value());
  EXPECT_TRUE(out.data() == redactRawLines(lines)) << "differs from line-by-line redaction";

  RedactionContext last;
  last.toolUsesByID["dup"] = {"Bash", "/ignored"};
  last.toolUsesByID["late"] = {"Read", "/b.txt"};
  std::vector<std::string> got;
  for (std::size_t start = 0, nl; (nl = out.data().find('\n', start)) != std::string::npos;
       start = nl + 1)
    got.push_back(out.data().substr(start, nl - start));
  ASSERT_EQ(got.size(), lines.size());
  for (std::size_t i : {0u, 2u, 6u}) EXPECT_EQ(got[i], redactLine(lines[i], last).first) << i;
}

// Every place a tool's output, a command's output or a hook's output can
// travel: the marker planted there must be gone from the redacted line.
TEST(ClaudeRedact, OutputsAndTheirCopiesLeaveOnlyStatistics) {
  RedactionContext ctx = sampleContext();
  ctx.toolUsesByID["task1"] = {"Task", ""};
  ctx.toolUsesByID["multi1"] = {"MultiEdit", "/src/m.go"};
  ctx.toolUsesByID["nb1"] = {"NotebookEdit", ""};
  ctx.toolUsesByID["fetch1"] = {"WebFetch", ""};
  ctx.toolUsesByID["search1"] = {"WebSearch", ""};
  ctx.toolUsesByID["mcp1"] = {"mcp__db__query", ""};
  const std::string M = "MARK-9d1c";
  const std::string longFailure = std::string(300, 'x') + " " + M;
  auto result = [](const std::string& id, const std::string& extra) {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
           R"(","content":"out")" + extra + "}]}";
  };
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"failed bash, string copy", result("bash1", R"(,"is_error":true)") +
                                       R"(,"toolUseResult":"Error: )" + longFailure + R"("})"},
      {"bash copy, unknown member",
       result("bash1", "") + R"(,"toolUseResult":{"stdout":"","interrupted":false,"extra":")" + M +
           R"("}})"},
      {"task report", result("task1", "") +
                          R"(,"toolUseResult":{"content":[{"type":"text","text":")" + M +
                          R"("}],"prompt":")" + M + R"(","totalTokens":5}})"},
      {"multi-edit file and edits",
       result("multi1", "") +
           R"(,"toolUseResult":{"filePath":"/src/m.go","originalFileContents":")" + M +
           R"(","edits":[{"old_string":")" + M + R"(","new_string":")" + M +
           R"(","replace_all":false}]}})"},
      {"notebook edit", result("nb1", "") + R"(,"toolUseResult":{"new_source":")" + M +
                            R"(","original_file":")" + M + R"(","updated_file":")" + M +
                            R"(","cell_id":"c1"}})"},
      {"web fetch string", result("fetch1", "") + R"(,"toolUseResult":")" + M + R"("})"},
      {"web fetch object", result("fetch1", "") +
                               R"(,"toolUseResult":{"url":"https://x.test","result":")" + M +
                               R"(","code":200,"codeText":")" + M + R"("}})"},
      {"web search results",
       result("search1", "") +
           R"(,"toolUseResult":{"query":"q","results":[{"tool_use_id":"s","content":[{"title":")" +
           M + R"(","url":"https://y.test"}]},")" + M + R"("]}})"},
      {"mcp content-block list",
       result("mcp1", "") + R"(,"toolUseResult":[{"type":"text","text":")" + M + R"("}]})"},
      {"tool use not in this file",
       result("elsewhere", "") + R"(,"toolUseResult":{"answer":")" + M + R"("}})"},
      {"notebook read",
       result("read1", "") +
           R"(,"toolUseResult":{"type":"notebook","file":{"filePath":"/n.ipynb","cells":[{"cellType":"code","source":")" +
           M + R"(","outputs":[{"output_type":"stream","text":")" + M + R"("}]}]}}})"},
      {"copy inside a sub-agent progress line",
       R"({"type":"progress","data":{"type":"agent_progress","message":{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"task1","content":"x"}]},"toolUseResult":{"content":[{"type":"text","text":")" +
           M + R"("}]}}}})"},
      {"bash output typed at the prompt",
       R"({"type":"user","message":{"content":"<bash-input>cat .env</bash-input><bash-stdout>)" +
           M + R"(</bash-stdout><bash-stderr>)" + M + R"(</bash-stderr>"}})"},
      {"slash command output in a text block",
       R"({"type":"user","message":{"content":[{"type":"text","text":"<local-command-stdout>)" + M +
           R"(</local-command-stdout>"}]}})"},
      {"unclosed output tag",
       R"({"type":"user","message":{"content":"<bash-stdout>)" + M + R"("}})"},
      {"local command system line",
       R"({"type":"system","subtype":"local_command","content":"<local-command-stderr>)" + M +
           R"(</local-command-stderr>"})"},
      {"hook context as a list",
       R"({"type":"attachment","attachment":{"type":"hook_additional_context","content":[")" + M +
           R"("],"hookName":"SessionStart"}})"},
      {"hook blocking error",
       R"({"type":"attachment","attachment":{"type":"hook_blocking_error","blockingError":{"blockingError":")" +
           M + R"(","command":"check.sh"}}})"},
      {"mcp resource body",
       R"({"type":"attachment","attachment":{"type":"mcp_resource","uri":"db://t","content":{"contents":[{"uri":"db://t","text":")" +
           M + R"("}]}}})"},
      {"diagnostics",
       R"({"type":"attachment","attachment":{"type":"diagnostics","files":[{"uri":"file:///a.ts","diagnostics":[{"message":")" +
           M + R"(","code":"2304"}]}]}})"},
      {"stop hook errors", R"({"type":"system","subtype":"stop_hook_summary","hookErrors":[")" + M +
                               R"("],"hookCount":1})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(json::Parse(c.line).has_value()) << c.name;
    const std::string out = redactLine(c.line, ctx).first;
    EXPECT_EQ(out.find(M), std::string::npos) << c.name << ": " << out;
    EXPECT_TRUE(json::Parse(out).has_value()) << c.name << ": " << out;
  }
}

TEST(ClaudeRedact, OutputStubShapes) {
  RedactionContext ctx = sampleContext();
  ctx.toolUsesByID["fetch1"] = {"WebFetch", ""};
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"failed bash copy gets the message's failure text",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"bash1","is_error":true,"content":" Exit code 1\nboom "}]},"toolUseResult":" Exit code 1\nboom "})",
       R"({"message":{"content":[{"content":"Exit code 1\nboom","is_error":true,"tool_use_id":"bash1","type":"tool_result"}]},"toolUseResult":"Exit code 1\nboom","type":"user"})"},
      {"naming members and numbers stay, other texts become statistics",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"fetch1","content":"x"}]},"toolUseResult":{"url":"https://x.test","code":200,"codeText":"OK","result":"a b","durationMs":7,"ok":true,"none":null}})",
       R"({"message":{"content":[{"content":"{\"num_chars\":1,\"num_lines\":1,\"num_words\":1}","tool_use_id":"fetch1","type":"tool_result"}]},"toolUseResult":{"code":200,"codeText":{"num_chars":2,"num_lines":1,"num_words":1},"durationMs":7,"none":null,"ok":true,"result":{"num_chars":3,"num_lines":1,"num_words":2},"url":"https://x.test"},"type":"user"})"},
      {"ask user question answers stay",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"ask1","content":"blue"}]},"toolUseResult":{"answers":{"Which colour?":"blue"}}})",
       ""},
      {"prompt output becomes the JSON of its statistics",
       R"({"type":"user","message":{"content":"<bash-input>ls</bash-input><bash-stdout>a b\nc</bash-stdout><bash-stderr></bash-stderr>"}})",
       R"({"message":{"content":"\u003cbash-input\u003els\u003c/bash-input\u003e\u003cbash-stdout\u003e{\"num_chars\":5,\"num_lines\":2,\"num_words\":3}\u003c/bash-stdout\u003e\u003cbash-stderr\u003e{\"num_chars\":0,\"num_lines\":0,\"num_words\":0}\u003c/bash-stderr\u003e"},"type":"user"})"},
      {"hook context list becomes one statistics object",
       R"({"type":"attachment","attachment":{"type":"hook_additional_context","content":["a b","c"],"hookName":"SessionStart"}})",
       R"({"attachment":{"content":{"num_chars":5,"num_lines":2,"num_words":3},"hookName":"SessionStart","type":"hook_additional_context"},"type":"attachment"})"},
      {"empty hook error list stays as it is",
       R"({"type":"system","subtype":"stop_hook_summary","hookErrors":[],"hookCount":1})", ""},
      {"read image copy keeps its image stub",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"read1","content":"x"}]},"toolUseResult":{"type":"image","file":{"base64":"aGVsbG8=","type":"image/png"}}})",
       R"({"message":{"content":[{"content":"{\"file_path\":\"/src/main.go\",\"num_chars\":1,\"num_lines\":1,\"num_words\":1}","tool_use_id":"read1","type":"tool_result"}]},"toolUseResult":{"file":{"size_bytes":5,"type":"image/png"},"type":"image"},"type":"user"})"},
  };
  for (const auto& c : cases) {
    std::string want = c.want.empty() ? c.in : c.want;
    EXPECT_EQ(redactLine(c.in, ctx).first, want) << c.name;
  }
}

// Identifiers of the envelope are never scrubbed; the same member names
// inside tool inputs and results are, and so are member names themselves.
TEST(ClaudeRedact, SkipKeysShelterOnlyTheEnvelope) {
  const std::string pat = "ghp_" + std::string(36, 'c');
  struct Case {
    const char* name;
    std::string in;
  };
  const Case cases[] = {
      {"mcp input name",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"mcp__x__y","input":{"name":")" +
           pat + R"("}}]}})"},
      {"id and type inside a result", R"({"type":"user","toolUseResult":{"id":")" + pat +
                                          R"(","items":[{"type":")" + pat + R"("}]}})"},
      {"question-keyed answers",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"ask1","content":"ok"}]},"toolUseResult":{"answers":{"Use token )" +
           pat + R"(?":"yes"}}})"},
      {"attachment member name",
       R"({"type":"attachment","attachment":{"type":"x",")" + pat + R"(":1}})"},
  };
  for (const auto& c : cases) {
    const std::string out = redacted(c.in);
    EXPECT_EQ(out.find(pat), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << c.name << ": " << out;
  }
  const std::string envelope =
      R"({"type":"assistant","uuid":")" + pat + R"(","message":{"id":")" + pat + R"(","model":")" +
      pat + R"(","content":[{"type":"tool_use","id":")" + pat + R"(","name":"Bash","input":{}}]}})";
  EXPECT_EQ(redacted(envelope), envelope);
}

// The text of a line's prompt: message.content when a text, else the text
// of its first block; a queued line's content.
std::string promptText(const std::string& line) {
  auto v = json::Parse(line);
  if (!v || !v->isObject()) return "";
  const json::Value* c = v->find("content");
  if (const json::Value* m = v->find("message"); m != nullptr && m->isObject())
    c = m->find("content");
  if (c != nullptr && c->isArray() && !c->items().empty() && c->items()[0].isObject())
    c = c->items()[0].find("text");
  return c != nullptr && c->isString() ? c->str() : "";
}

// Texts the agent expands into the conversation on its own: skill and slash
// command bodies become the instructions stub, a compaction summary its
// statistics, and a background task's notification keeps its tags and its
// naming members with statistics in place of the result or output. The
// marker of each case must not leave; `keeps` must.
TEST(ClaudeRedact, ExpansionsLeaveAsStubs) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> keeps;
  };
  const std::string body = "# Skill\nRun QQBODYQQ now\n";
  const Case cases[] = {
      {"skill body",
       R"({"type":"user","isMeta":true,"sourceToolUseID":"toolu_1","message":{"role":"user","content":[{"type":"text","text":"Base directory for this skill: /home/u/.claude/skills/pdf\n\n# PDF\nUse QQBODYQQ carefully"}]}})",
       {"Base directory for this skill: /home/u/.claude/skills/pdf\n{\"hash\":\"",
        "\"num_lines\":3}"}},
      {"slash command body",
       R"({"type":"user","isMeta":true,"message":{"role":"user","content":[{"type":"text","text":"Split tasks QQBODYQQ\n## Process"}]}})",
       {"{\"hash\":\"", "\"num_lines\":2}"}},
      {"meta text as a plain string",
       R"({"type":"user","isMeta":true,"message":{"role":"user","content":"Expanded QQBODYQQ"}})",
       {"{\"hash\":\""}},
      {"compaction summary as a text",
       R"J({"type":"user","isCompactSummary":true,"isVisibleInTranscriptOnly":true,"message":{"role":"user","content":"This session is being continued.\nAnalysis: QQBODYQQ\ncode()"}})J",
       {"{\"num_chars\":58,\"num_lines\":3,\"num_words\":8}"}},
      {"compaction summary as blocks",
       R"({"type":"user","isCompactSummary":true,"message":{"role":"user","content":[{"type":"text","text":"Summary: QQBODYQQ"}]}})",
       {"{\"num_chars\":17,\"num_lines\":1,\"num_words\":2}"}},
      {"task notification with a sub-agent's result",
       R"({"type":"user","origin":{"kind":"task-notification"},"message":{"role":"user","content":"<task-notification>\n<task-id>a1b2</task-id>\n<status>completed</status>\n<summary>Agent \"Explore\" completed</summary>\n<result>Found QQBODYQQ in src</result>\n</task-notification>\nFull transcript at QQBODYQQ"}})",
       {"<task-id>a1b2</task-id>", "<status>completed</status>",
        "<summary>Agent \"Explore\" completed</summary>",
        "<result>{\"num_chars\":21,\"num_lines\":1,\"num_words\":4}</result>"}},
      {"task notification with a command's output",
       R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"<task-notification><task-id>b9</task-id><output>QQBODYQQ line</output><unknown-tag>QQBODYQQ</unknown-tag></task-notification>"}]}})",
       {"<task-id>b9</task-id>", "<output>{\"num_chars\":13,", "<unknown-tag>{\"num_chars\":8,"}},
      {"queued task notification",
       R"({"type":"queue-operation","operation":"enqueue","content":"<task-notification>\n<task-id>c3</task-id>\n<result>QQBODYQQ</result>\n</task-notification>"})",
       {"<task-id>c3</task-id>", "<result>{\"num_chars\":8,"}},
  };
  for (const auto& c : cases) {
    const std::string out = redacted(c.line);
    EXPECT_EQ(out.find("QQBODYQQ"), std::string::npos) << c.name << ": " << out;
    EXPECT_TRUE(json::Parse(out).has_value()) << c.name;
    const std::string text = promptText(out);
    for (const auto& k : c.keeps) {
      EXPECT_NE(text.find(k), std::string::npos) << c.name << ": missing " << k << " in " << text;
    }
  }
  // Texts the agent adds that name things stay as they are.
  for (
      const char* line : {
          R"({"type":"user","isMeta":true,"message":{"role":"user","content":"<local-command-caveat>Caveat: generated locally.</local-command-caveat>"}})",
          R"({"type":"user","isMeta":true,"message":{"role":"user","content":[{"type":"text","text":"[Image source: /home/u/shot.png]"}]}})",
          R"({"type":"user","message":{"role":"user","content":"<command-message>review</command-message>\n<command-name>/review</command-name>\n<command-args>the parser</command-args>"}})",
      }) {
    EXPECT_EQ(redacted(line), line);
  }
  // Equal instructions give equal stubs (they can be recognised, not read).
  const std::string a = R"({"type":"user","isMeta":true,"message":{"content":"same body"}})";
  EXPECT_EQ(redacted(a), redacted(a));
  EXPECT_NE(redacted(a),
            redacted(R"({"type":"user","isMeta":true,"message":{"content":"other body"}})"));
}

// Whatever the table does not know leaves only as statistics: record kinds
// and members nobody listed, values of a shape nobody expected, and long
// texts under keys meant for short names. Numbers, booleans, nulls, member
// names and short naming members stay.
TEST(ClaudeRedact, PlantedUnknownsLeaveOnlyStatistics) {
  const std::string longText = "QQUNK " + std::string(1100, 'x');
  const std::string cases[] = {
      // unknown line kinds
      R"({"type":"ai-title","aiTitle":"QQUNK title","sessionId":"s1"})",
      R"({"type":"brand-new","payload":{"text":"QQUNK","items":["QQUNK"],"n":3,"ok":true,"name":"short-name"}})",
      R"({"type":"brand-new","message":{"role":"user","content":"QQUNK prompt"}})",
      R"(["QQUNK in a list line"])",
      // unknown members of known kinds
      R"({"type":"user","uuid":"u1","newMember":"QQUNK","message":{"role":"user","content":"hi"}})",
      R"({"type":"user","message":{"role":"user","content":"hi","extra":"QQUNK"}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"ok","citations":[{"quote":"QQUNK"}]}]}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"web_search_tool_result","tool_use_id":"w1","content":[{"title":"QQUNK","page":"QQUNK"}]}]}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"server_tool_result","content":"QQUNK"}]}})",
      R"({"type":"attachment","attachment":{"type":"new_attachment","body":"QQUNK","filename":"/a"}})",
      R"({"type":"system","subtype":"new_subtype","details":"QQUNK","content":"kept words"})",
      R"({"type":"file-history-snapshot","snapshot":{"messageId":"m","otherBackups":{"/f":"QQUNK"}}})",
      R"({"type":"progress","data":{"type":"new_progress","text":"QQUNK"}})",
      // unexpected shapes
      R"({"type":"user","message":"QQUNK where an object belongs"})",
      R"({"type":"assistant","message":{"role":"assistant","content":["QQUNK as a bare string block"]}})",
      R"({"type":"user","message":{"role":"user","content":{"text":"QQUNK in an object"}}})",
      R"({"type":"progress","data":{"type":"agent_progress","message":"QQUNK where a line belongs"}})",
      R"({"type":"progress","data":{"type":"agent_progress","message":{"type":"unknown-inner","note":"QQUNK"}}})",
      R"({"type":"summary","summary":{"text":"QQUNK"}})",
      // long texts under keys meant for short names
      R"({"type":"user","cwd":")" + longText + R"(","message":{"role":"user","content":"hi"}})",
      R"({"type":"user","uuid":")" + longText + R"(","message":{"role":"user","content":"hi"}})",
      R"({"type":"brand-new","name":")" + longText + R"("})",
      R"({"type":"attachment","attachment":{"type":"x","displayPath":")" + longText + R"("}})",
  };
  for (const auto& line : cases) {
    const std::string out = redacted(line);
    EXPECT_EQ(out.find("QQUNK"), std::string::npos) << line.substr(0, 120) << "\n -> " << out;
    EXPECT_TRUE(json::Parse(out).has_value()) << out;
    EXPECT_NE(out.find("num_chars"), std::string::npos) << out;
  }
  // What stays of an unknown kind: numbers, booleans, member names and the
  // short naming members (its type among them).
  EXPECT_EQ(
      redacted(
          R"({"type":"brand-new","payload":{"text":"QQUNK","n":3,"ok":true,"nil":null,"name":"short-name"}})"),
      R"({"payload":{"n":3,"name":"short-name","nil":null,"ok":true,"text":{"num_chars":5,"num_lines":1,"num_words":1}},"type":"brand-new"})");
  // Known fields of a known kind are untouched, byte for byte.
  const std::string known =
      R"({"type":"user","uuid":"u1","cwd":"/x","timestamp":"2026-01-01T00:00:00Z","isMeta":false,"message":{"role":"user","content":[{"type":"text","text":"my own words"}]},"origin":{"kind":"human"}})";
  EXPECT_EQ(redacted(known), known);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The lines of the fenced block that follows a heading, comments left out.
std::vector<std::string> docBlock(const std::string& doc, const std::string& heading) {
  std::vector<std::string> out;
  size_t at = doc.find("\n## " + heading + "\n");
  if (at == std::string::npos) return out;
  size_t open = doc.find("```\n", at);
  size_t close = doc.find("```\n", open + 4);
  if (open == std::string::npos || close == std::string::npos) return out;
  std::stringstream ss(doc.substr(open + 4, close - open - 4));
  for (std::string line; std::getline(ss, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// The document that tells users what leaves lists the redactor's table row
// for row: a field cannot start leaving without appearing there.
TEST(ClaudeRedact, DocumentListsTheFieldTable) {
  const std::string doc = readFile(std::string(WYRL_SOURCE_DIR) + "/docs/what-leaves.md");
  ASSERT_FALSE(doc.empty());
  std::multiset<std::string> fromDoc, fromTable;
  for (const char* heading :
       {"Fields that leave", "Fields that leave as statistics or not at all"}) {
    auto lines = docBlock(doc, heading);
    EXPECT_FALSE(lines.empty()) << heading;
    fromDoc.insert(lines.begin(), lines.end());
  }
  for (const FieldRule& r : FieldTable()) {
    fromTable.insert(std::string(r.Kind) + " " + std::string(r.Path) + " " +
                     std::string(FieldFateName(r.Fate)));
  }
  std::vector<std::string> onlyDoc, onlyTable;
  std::ranges::set_difference(fromDoc, fromTable, std::back_inserter(onlyDoc));
  std::ranges::set_difference(fromTable, fromDoc, std::back_inserter(onlyTable));
  EXPECT_TRUE(onlyDoc.empty()) << "in the document, not the table: "
                               << ::testing::PrintToString(onlyDoc);
  EXPECT_TRUE(onlyTable.empty()) << "in the table, not the document: "
                                 << ::testing::PrintToString(onlyTable);
  // Fields that leave are listed there, fields that do not in the other list.
  for (const auto& line : docBlock(doc, "Fields that leave")) {
    EXPECT_FALSE(line.ends_with(" statistics") || line.ends_with(" removed")) << line;
  }
  for (const auto& line : docBlock(doc, "Fields that leave as statistics or not at all")) {
    EXPECT_TRUE(line.ends_with(" statistics") || line.ends_with(" removed")) << line;
  }
}

}  // namespace
}  // namespace wyrl::claude

namespace wyrl::claude {
namespace {

// A file written through the Bash tool: the body in the command leaves only
// as statistics; the rest of the command stays.
TEST(ClaudeRedact, ShellFileWritesLeaveAsStatistics) {
  const std::string command = "mkdir -p src && cat > src/app.py <<'EOF'\nQQXMARK = 1\nEOF";
  const std::string line =
      R"({"type":"assistant","uuid":"u1","message":{"role":"assistant","content":[{"type":"tool_use","id":"bash9","name":"Bash","input":{"command":)" +
      json::Encode(json::Value::String(command)) + R"(,"description":"write app"}}]}})";
  const std::string out = redacted(line);
  EXPECT_EQ(out.find("QQXMARK"), std::string::npos) << out;
  EXPECT_NE(out.find("src/app.py"), std::string::npos) << out;
  EXPECT_NE(out.find("num_chars"), std::string::npos) << out;
  // A command that writes no body stays as it was.
  const std::string plain =
      R"({"type":"assistant","uuid":"u1","message":{"role":"assistant","content":[{"type":"tool_use","id":"bash9","name":"Bash","input":{"command":"ls -la","description":"list"}}]}})";
  EXPECT_EQ(redacted(plain), plain);
}

}  // namespace
}  // namespace wyrl::claude
