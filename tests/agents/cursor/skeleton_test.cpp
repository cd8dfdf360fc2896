/*
 * Tests the builders that reduce a Cursor conversation to a skeleton: records that keep its shape,
 * counts and times but none of its text. Path placeholders, tool calls and message records are
 * each checked against an exact string, so key order and omitted fields are part of what is
 * tested. The sidecar tests write real stores into a scratch directory, the global key-value
 * database or a per-agent store.db, and pass a path to BuildSkeletonSidecar. A "MARK" token is
 * planted in every free text, and the tests require that it never reaches the output bytes and
 * that the project hash comes back salted.
 */
#include "agents/cursor/skeleton.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agents/cursor/sources_fixtures.hpp"
#include "internal/anonymize/anonymize.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

using testing::FixtureDB;
using wyrl::testing::ScratchDir;

// Text metrics for empty content: every count is zero except line_count, which is 1, so an empty
// string counts as one line.
constexpr const char* kMetrics0 =
    R"({"char_count":0,"code_block_count":0,"code_char_count":0,"line_count":1,"word_count":0})";

TEST(CursorSkeleton, FilePathPlaceholders) {
  // Each path becomes "f" plus the lowercased last extension of its final component, or bare "f".
  // For example, "src/archive.tar.gz" keeps only ".gz", and a leading-dot name such as ".bashrc"
  // keeps its suffix. A trailing dot, or a suffix with a hyphen, many letters or non-ASCII bytes,
  // leaves plain "f". An empty path stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/src/Main.GO", "f.go"},
      {"Makefile", "f"},
      {"", ""},
      {"C:\\Users\\me\\App.Tsx", "f.tsx"},
      {"/home/me/v1.2/README", "f"},  // a dot in a directory is no extension
      {"src/archive.tar.gz", "f.gz"},
      {"/home/me/.bashrc", "f.bashrc"},
      {"trailing.", "f"},
      // Anything that is not a short file type may be a word of the name.
      {"plan.acme-merger", "f"},
      {"notes.confidential", "f"},
      {"x.\xc3\xa9t\xc3\xa9", "f"},
  };
  // The path is streamed into the failure message so that a failing case names its input.
  for (const auto& [path, want] : cases) EXPECT_EQ(skeletonFilePath(path), want) << path;
}

// Every field of the call is set. The expected output keeps the name, the category, the numbers,
// the booleans, the enumerated values (output mode, subagent type, task status) and a placeholder
// path. It drops the input, ids, patterns, URLs, queries, answers and options, and it drops
// success and failure details even though Success is false.
TEST(CursorSkeleton, ToolCallsKeepOnlyTheirShape) {
  // Every member set; the texts carry a marker that must not survive.
  ToolCall c;
  c.ToolName = "edit_file";
  c.Category = "Edit";
  c.InputJSON = R"({"target_file":"MARK"})";
  c.ToolUseID = "MARK-id";
  c.Success = false;
  c.FailureReason = "Rejected: MARK";
  c.FailureReasonTrimmed = true;
  c.DurationMs = 12;
  c.FilePath = "/home/MARK/app/Cart.Go";
  c.StartLine = 3;
  c.LineLimit = 4;
  c.OldLen = 5;
  c.NewLen = 6;
  c.ReplaceAll = true;
  c.ContentLen = 7;
  c.Pattern = "MARK";
  c.GlobDir = "/MARK";
  c.OutputMode = "content";
  c.Description = "MARK";
  c.SubagentType = "explore";
  c.AgentDesc = "MARK";
  c.PromptLen = 8;
  c.URL = "https://MARK";
  c.Query = "MARK";
  c.Subject = "MARK";
  c.BodyLen = 9;
  c.TaskID = "MARK";
  c.TaskStatus = "done";
  c.QuestionCount = 2;
  c.AnswerText = "MARK";
  c.OfferedOptions = {"MARK"};
  c.IsOtherAnswer = true;
  c.Interrupted = true;
  // The comparison is against the whole encoded string, so the order of keys from ToJSON is fixed.
  EXPECT_EQ(
      json::Encode(ToJSON(skeletonToolCall(c))),
      R"({"tool_name":"edit_file","category":"Edit","duration_ms":12,"file_path":"f.go","start_line":3,)"
      R"("line_limit":4,"old_len":5,"new_len":6,"replace_all":true,"content_len":7,"output_mode":"content",)"
      R"("subagent_type":"explore","prompt_len":8,"body_len":9,"task_status":"done","question_count":2,)"
      R"("is_other_answer":true,"interrupted":true})");

  // A rejected call with nothing else: name and category only.
  ToolCall rejected;
  // Zero numbers, false flags and empty strings are left out, which is why only two keys remain
  // here.
  rejected.ToolName = "read_file";
  rejected.Category = "Read";
  rejected.Success = false;
  rejected.FailureReason = "Rejected: user rejected the tool call";
  EXPECT_EQ(json::Encode(ToJSON(skeletonToolCall(rejected))),
            R"({"tool_name":"read_file","category":"Read"})");
}

// The user content is 26 characters over 4 lines. Its 7 words count each ``` fence as a word, and
// the fenced body gives 1 code block of 2 code characters. The content itself never appears in the
// record, only these metrics.
TEST(CursorSkeleton, MessageRecords) {
  SessionMessage user;
  user.Ordinal = 0;
  user.Role = "user";
  user.Content = "fix the MARK bug\n```\nx\n```";
  user.Timestamp = "2025-01-01T00:00:00Z";
  ToolCall read;
  read.ToolName = "read_file";
  read.Category = "Read";
  read.InputJSON = "MARK";
  read.FilePath = "MARK.md";
  SessionMessage assistant;
  assistant.Ordinal = 1;
  assistant.Role = "assistant";
  assistant.Content = "";
  assistant.Timestamp = "";
  assistant.TimestampSource = "inferred_session_ordinal";
  assistant.Model = "gpt-5";
  assistant.ToolCalls = {read};
  assistant.InputTokens = 10;
  assistant.OutputTokens = 20;
  assistant.CacheCreationTokens = 3;
  assistant.CacheReadTokens = 4;
  struct Case {
    const char* name;
    SessionMessage message;
    std::string want;
  };
  // Message record keys come out in alphabetical order, while keys inside tool_calls keep the
  // ToJSON order. input_tokens and output_tokens appear even at 0, but cache counts, model,
  // timestamp_source and tool_calls appear only when set.
  const std::vector<Case> cases = {
      {"user message without usage", user,
       R"({"input_tokens":0,"ordinal":0,"output_tokens":0,"record_type":"message","role":"user",)"
       R"("session_id":"c1","text_metrics":{"char_count":26,"code_block_count":1,"code_char_count":2,)"
       R"("line_count":4,"word_count":7},"timestamp":"2025-01-01T00:00:00Z"})"},
      {"assistant with usage and a tool", assistant,
       R"({"cache_creation_tokens":3,"cache_read_tokens":4,"input_tokens":10,"model":"gpt-5","ordinal":1,)"
       R"("output_tokens":20,"record_type":"message","role":"assistant","session_id":"c1","text_metrics":)" +
           std::string(kMetrics0) +
           R"(,"timestamp":"","timestamp_source":"inferred_session_ordinal",)"
           R"("tool_calls":[{"tool_name":"read_file","category":"Read","file_path":"f.md"}]})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::Encode(skeletonMessageRecord("c1", c.message)), c.want) << c.name;
}

// Points every Cursor path of the config inside one scratch directory. The hostname carries the
// marker so the leak check covers it, and the CLI version is read back from the header.
struct Stores {
  ScratchDir dir;
  types::Config cfg;
  Stores() {
    cfg.CursorConfigDir = dir.file("cursor");
    cfg.CursorDBPath = dir.file("cursor/globalStorage/state.vscdb");
    cfg.CursorProjectsDir = dir.file("projects");
    cfg.CursorChatsDir = dir.file("chats");
    cfg.CLIVersion = "9.8.7";
    cfg.Hostname = "MARKhost";
    // The globalStorage directory must exist before FixtureDB can create state.vscdb inside it.
    std::filesystem::create_directories(dir.file("cursor/globalStorage"));
  }
  // Writes an empty file named after the conversation id. The failure cases show that
  // BuildSkeletonSidecar takes the id from this file name, not from its content.
  std::string marker(const std::string& id) { return dir.write("markers/" + id + ".vscdb", ""); }
};

// Prefixes the hash so the tests can tell a salted hash from the plain HashString value.
const ProjectHasher kSalted = [](const std::string& h) { return "salted-" + h; };

TEST(CursorSkeleton, ConversationFromTheGlobalStore) {
  Stores s;
  {
    FixtureDB db(s.cfg.CursorDBPath);
    // The composer row lists bubble ids in conversation order. createdAt 1735689600000 ms is
    // 2025-01-01T00:00:00Z, which becomes RecordedAt and started_at.
    db.kv(
        "composerData:c1",
        R"({"createdAt":1735689600000,"lastUpdatedAt":1735689660000,"name":"MARK title",)"
        R"("modelConfig":{"modelName":"gpt-5"},"fullConversationHeadersOnly":[{"bubbleId":"b1"},{"bubbleId":"b2"}]})");
    db.kv("bubbleId:c1:b1", R"({"bubbleId":"b1","type":1,"text":"MARK one two"})");
    db.kv(
        "bubbleId:c1:b2",
        R"({"bubbleId":"b2","type":2,"text":"MARK","thinking":{"text":"MARK"},)"
        R"("tokenCount":{"inputTokens":3,"outputTokens":4},)"
        R"("toolFormerData":{"name":"read_file","params":"{\"target_file\":\"/home/MARK/a.PY\"}","result":"MARK"}})");
  }
  // With no workspace in the composer row, the project hash is the salted hash of the conversation
  // id "c1".
  auto sk = BuildSkeletonSidecar(s.marker("c1"), s.cfg, kSalted);
  ASSERT_TRUE(sk) << sk.error().message();
  EXPECT_EQ(sk->ConversationID, "c1");
  EXPECT_EQ(sk->RecordedAt, "2025-01-01T00:00:00Z");
  const std::string salted = "salted-" + anonymize::HashString("c1");
  EXPECT_EQ(sk->ProjectHash, salted);
  // The marker sits in the title, the bubble text, the thinking text, the tool parameters and
  // result, and the hostname, and none of them may leak.
  EXPECT_EQ(sk->Bytes.find("MARK"), std::string::npos) << sk->Bytes;
  // The unsalted hash is the same on every machine: it never leaves.
  EXPECT_EQ(sk->Bytes.find("\"" + anonymize::HashString("c1") + "\""), std::string::npos);

  // The first line is the session header. Its keys are alphabetical, so it must start with
  // cli_version, conversation_id, ended_at.
  const std::string head = sk->Bytes.substr(0, sk->Bytes.find('\n'));
  auto rec = json::Parse(head);
  ASSERT_TRUE(rec) << head;
  EXPECT_EQ(head.rfind(R"({"cli_version":"9.8.7","conversation_id":"c1","ended_at":")", 0), 0u)
      << head;
  EXPECT_EQ(rec->find("project_hash")->str(), salted);
  EXPECT_EQ(rec->find("provider")->str(), "cursor");
  EXPECT_EQ(rec->find("session_id")->str(), "c1");
  EXPECT_EQ(rec->find("started_at")->str(), "2025-01-01T00:00:00Z");
  EXPECT_EQ(*rec->find("message_count")->asInt64(), 2);
  for (const char* absent : {"title", "project_name", "hostname", "rich"})
    EXPECT_EQ(rec->find(absent), nullptr) << absent;
  // "/home/MARK/a.PY" becomes "f.py". The user bubble "MARK one two" gives char_count 12 and type
  // 1 maps to role "user".
  EXPECT_NE(sk->Bytes.find(R"("file_path":"f.py")"), std::string::npos) << sk->Bytes;
  EXPECT_NE(sk->Bytes.find(R"("role":"user","session_id":"c1","text_metrics":{"char_count":12,)"),
            std::string::npos)
      << sk->Bytes;
}

// The store.db path is given directly. The project hash is the salted hash of the last component
// of the workspace URI, and the model comes from the metadata's lastUsedModel with zero token
// usage.
TEST(CursorSkeleton, ConversationOnlyInAnAgentStore) {
  Stores s;
  const std::string id = "5e1f0c2a-1111-4222-8333-444455556666";
  const std::string path = s.dir.file("chats/w/" + id + "/store.db");
  testing::writeAgentStore(path,
                           testing::agentStoreMeta(id, 1750000000000, "MARK name", "claude-x"),
                           {R"({"role":"user","content":"<user_query>MARK please</user_query>"})",
                            R"({"role":"assistant","content":[{"type":"text","text":"MARK ok"}]})"},
                           "file:///home/me/MARKproject/");
  auto sk = BuildSkeletonSidecar(path, s.cfg, kSalted);
  ASSERT_TRUE(sk) << sk.error().message();
  EXPECT_EQ(sk->ProjectHash, "salted-" + anonymize::HashString("MARKproject"));
  EXPECT_EQ(sk->Bytes.find("MARK"), std::string::npos) << sk->Bytes;
  EXPECT_NE(sk->Bytes.find(
                R"("usage_by_model":{"claude-x":{"input_tokens":0,"output_tokens":0,"count":0}}})"),
            std::string::npos)
      << sk->Bytes;
}

// The composer row for c2 has no bubble headers, so it fails with the same message as an id no
// store knows. Messages are checked by prefix, because a blank id is followed by its path.
TEST(CursorSkeleton, Failures) {
  Stores s;
  {
    FixtureDB db(s.cfg.CursorDBPath);
    db.kv("composerData:c2", R"({"createdAt":1735689600000})");
  }
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank id", s.dir.write("markers/ .vscdb", ""), "missing cursor conversation id for "},
      {"known to no store", s.marker("c9"), "no cursor conversation found for c9"},
      {"composer without messages", s.marker("c2"), "no cursor conversation found for c2"},
  };
  for (const Case& c : cases) {
    auto sk = BuildSkeletonSidecar(c.path, s.cfg, kSalted);
    ASSERT_FALSE(sk) << c.name;
    EXPECT_EQ(sk.error().message().rfind(c.want, 0), 0u) << c.name << ": " << sk.error().message();
  }
}

}  // namespace
}  // namespace wyrl::cursor
