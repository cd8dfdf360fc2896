#include "agents/cursor/sidecar.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <tuple>

#include "agents/cursor/skeleton.hpp"
#include "agents/cursor/sources_fixtures.hpp"
#include "internal/json/json.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

using testing::FixtureDB;
using wyrl::testing::ScratchDir;

const std::string kToken = "ghp_" + std::string(36, 'k');

std::string stats(int chars, int lines, int words) {
  return R"({"num_chars":)" + std::to_string(chars) + R"(,"num_lines":)" + std::to_string(lines) +
         R"(,"num_words":)" + std::to_string(words) + "}";
}

TEST(CursorSidecar, RawValues) {
  const std::string long5000(5000, 'x');
  struct Case {
    const char* name;
    std::string key;
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"null kept", "thinking", "null", "null"},
      {"stripped object", "thinking", R"({"text":"secret plan"})",
       R"({"redacted":"body-stripped"})"},
      {"stripped string", "result", R"("a b\nc")", stats(5, 2, 3)},
      {"named text keeps long text", "text", "\"" + long5000 + "\"", "\"" + long5000 + "\""},
      {"other long text", "note", "\"" + long5000 + "\"", stats(5000, 1, 1)},
      {"secret in a kept text", "lastTerminalCwd", "\"token " + kToken + "\"",
       R"("token [REDACTED]")"},
      {"short text the table does not name", "note", "\"token " + kToken + "\"", stats(46, 1, 2)},
      {"secret in params", "toolFormerData", R"({"params":")" + kToken + R"("})",
       R"({"params":"[REDACTED]"})"},
      {"numbers kept", "n", "12.50", "12.50"},
      {"list elements", "xs", R"([" )" + long5000 + R"( ",{"thinking":"t","b":1}])",
       "[" + stats(5002, 1, 1) + R"(,{"b":1,"thinking":)" + stats(1, 1, 1) + "}]"},
      {"checkpoint diff", "files", R"([{"uri":"u","originalModelDiffWrtV0":"line a\nline b"}])",
       R"([{"originalModelDiffWrtV0":)" + stats(13, 2, 4) + R"(,"uri":)" + stats(1, 1, 1) + "}]"},
      {"code block content", "codeBlocks", R"([{"content":"int main() {}","languageId":"c"}])",
       R"([{"content":)" + stats(13, 1, 3) + R"(,"languageId":"c"}])"},
      {"current file text", "currentFileLocationData", R"({"text":"body here","line":3})",
       R"({"line":3,"text":)" + stats(9, 1, 2) + "}"},
      {"selected code", "context",
       R"({"selections":[{"text":"a b","rawText":"a","uri":{"path":"/p"}}]})",
       R"({"selections":[{"rawText":)" + stats(1, 1, 1) + R"(,"text":)" + stats(3, 1, 2) +
           R"(,"uri":{"path":"/p"}}]})"},
      {"inline diffs", "activeInlineDiffs", R"([{"x":1}])", R"({"redacted":"body-stripped"})"},
      {"original lines", "originalModelLines", R"("a\nb")", stats(3, 2, 2)},
      {"diff histories", "diffHistories", R"([{"d":"x"}])", R"({"redacted":"body-stripped"})"},
      {"edit tool params", "toolFormerData",
       R"({"name":"edit_file","params":"{\"relativeWorkspacePath\":\"a.js\",\"contents\":\"const a = 1;\"}","rawArgs":"{\"target_file\":\"a.js\",\"code_edit\":\"const a = 1;\"}"})",
       R"({"name":"edit_file","params":"{\"contents\":)" +
           std::string(R"({\"num_chars\":12,\"num_lines\":1,\"num_words\":4})") +
           R"(,\"relativeWorkspacePath\":\"a.js\"}","rawArgs":"{\"code_edit\":{\"num_chars\":12,\"num_lines\":1,\"num_words\":4},\"target_file\":\"a.js\"}"})"},
      {"tool error output", "toolFormerData",
       R"({"name":"run_terminal_cmd","error":"npm ERR! missing"})",
       R"({"error":)" + stats(16, 1, 3) + R"(,"name":"run_terminal_cmd"})"},
      {"reasoning blocks", "allThinkingBlocks", R"([{"text":"plan"}])",
       R"({"redacted":"body-stripped"})"},
      {"tool results beside result", "toolResults", R"([{"output":"ls: a b"}])",
       R"({"redacted":"body-stripped"})"},
      {"attached code", "attachedCodeChunks", R"("int x;")", stats(6, 1, 2)},
      {"patch tool params as an object", "toolFormerData",
       R"({"name":"ApplyPatch","params":{"input":"*** Begin Patch\n*** Add File: a\n+BODY LINE"}})",
       R"({"name":"ApplyPatch","params":{"file":"","num_lines":0,"num_words":0,"patch_type":""}})"},
      {"patch tool statistics kept", "toolFormerData",
       R"({"name":"apply_patch","params":{"file":"a","num_lines":2,"num_words":3,"patch_type":"Add"}})",
       R"({"name":"apply_patch","params":{"file":"a","num_lines":2,"num_words":3,"patch_type":"Add"}})"},
      {"edit_file_v2 params as an object", "toolFormerData",
       R"({"name":"edit_file_v2","params":{"relativeWorkspacePath":"w.txt","body":"FILE BODY"}})",
       R"({"name":"edit_file_v2","params":{"file":"w.txt","num_chars":0,"num_lines":1,"num_words":0}})"},
      {"other tool params", "toolFormerData",
       R"({"name":"read_file","params":"{\"contents\":\"kept\"}"})",
       R"({"name":"read_file","params":"{\"contents\":\"kept\"}"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrubJSONValue(c.key, c.raw), c.want) << c.name;

  // Hostile nesting ends in a stub instead of exhausting the stack.
  const std::string deep = std::string(5000, '[') + "\"x\"" + std::string(5000, ']');
  const std::string out = scrubJSONValue("k", deep);
  EXPECT_NE(out.find(R"({"redacted":"body-stripped"})"), std::string::npos);
  EXPECT_TRUE(json::Validate(out));
}

TEST(CursorSidecar, ContentText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"attached files keep their paths",
       "see <manually_attached_files><file path=\"a.go\" lines=\"3\">package a " + kToken +
           "</file><file  path=\"b.go\">x</file></manually_attached_files> ok",
       R"(see <file path="a.go"/><file path="b.go"/> ok)"},
      {"attached files without tags", "<manually_attached_files>body</manually_attached_files>",
       "<manually_attached_files redacted/>"},
      {"attached skills",
       "<manually_attached_skills><skill name=\"s1\">how</skill></manually_attached_skills>",
       R"(<skill name="s1"/>)"},
      {"system reminder", "a<system-reminder>\nx\n</system-reminder>b<system-reminder>open",
       "a<system-reminder redacted/>b<system-reminder>open"},
      {"reasoning", "<think>private\nplan</think>answer", "<think redacted/>answer"},
      {"secret", "key " + kToken, "key [REDACTED]"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactContentText(c.in), c.want) << c.name;
}

TEST(CursorSidecar, ToolInputs) {
  const std::string patchStats =
      R"({"file":"a, b","num_lines":4,"num_words":6,"patch_type":"Update"})";
  const std::string editStats = R"({"file":"w.txt","num_chars":6,"num_lines":2,"num_words":3})";
  const std::string noPatch = R"({"file":"","num_lines":0,"num_words":0,"patch_type":""})";
  EXPECT_EQ(redactToolInputJSON("apply_patch", patchStats), patchStats);
  EXPECT_EQ(redactToolInputJSON("ApplyPatch", patchStats), patchStats);
  EXPECT_EQ(redactToolInputJSON("edit_file_v2", editStats), editStats);
  // Any other object of these tools may hold the patch or the file body: it
  // leaves as statistics, never as written.
  EXPECT_EQ(redactToolInputJSON("ApplyPatch", R"({"patch":"*** Add File: a\n+)" + kToken + R"("})"),
            noPatch);
  EXPECT_EQ(redactToolInputJSON("apply_patch", R"({"file":"a","num_lines":1})"), noPatch);
  const std::string repeated =
      R"({"file":"a","num_lines":1,"num_words":1,"patch_type":"Add","file":")" + kToken + R"("})";
  EXPECT_EQ(redactToolInputJSON("ApplyPatch", repeated), noPatch);
  EXPECT_EQ(redactToolInputJSON("edit_file_v2",
                                R"({"relativeWorkspacePath":"w.txt","streamingContent":"é a\nb"})"),
            editStats);
  EXPECT_EQ(redactToolInputJSON("ApplyPatch", "*** Begin Patch\n*** Add File: a\n@@\n+x y\n"),
            R"({"file":"a","num_lines":3,"num_words":3,"patch_type":"Add"})");
  EXPECT_EQ(redactToolInputJSON("read_file", R"({"target_file":")" + kToken + "\"}"),
            R"({"target_file":"[REDACTED]"})");
  EXPECT_EQ(redactToolInputJSON("write", R"({"file_path":"f","contents":"abc"})"),
            R"({"contents":)" + stats(3, 1, 1) + R"(,"file_path":"f"})");
  EXPECT_EQ(redactToolInputJSON("x", ""), "");
}

struct Store {
  ScratchDir dir;
  types::Config cfg;
  Store() {
    cfg.CursorConfigDir = dir.file("cursor");
    cfg.CursorDBPath = dir.file("cursor/globalStorage/state.vscdb");
    cfg.CursorProjectsDir = dir.file("projects");
    cfg.CursorChatsDir = dir.file("chats");
    cfg.Hostname = "host";
    std::filesystem::create_directories(dir.file("cursor/globalStorage"));
  }
  std::string marker(const std::string& id) { return dir.write("markers/" + id + ".vscdb", ""); }
};

std::vector<json::Value> lines(const std::string& bytes) {
  std::vector<json::Value> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find('\n', pos);
    auto v = json::Parse(std::string_view(bytes).substr(pos, end - pos));
    EXPECT_TRUE(v) << bytes.substr(pos, end - pos);
    if (v) out.push_back(std::move(*v));
    pos = end + 1;
  }
  return out;
}

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->isString() ? f->str() : "";
}

TEST(CursorSidecar, RecordsFromTheGlobalStore) {
  Store s;
  {
    FixtureDB db(s.cfg.CursorDBPath);
    db.kv(
        "composerData:c1",
        R"({"createdAt":1735689600000,"status":"completed","richText":"x","fullConversationHeadersOnly":[{"bubbleId":"b2"},{"bubbleId":"b1"}]})");
    db.kv(
        "bubbleId:c1:b1",
        R"({"bubbleId":"b1","type":2,"text":"done","record_type":"mine","thinking":{"text":"t"}})");
    db.kv("bubbleId:c1:b2", R"({"bubbleId":"b2","type":1,"text":"fix <b> & )" + kToken + R"("})");
    db.kv("bubbleId:c1:null", std::nullopt);
    db.kv("checkpointId:c1:k1", R"({"files":[{"originalModelDiffWrtV0":"secret file line"}]})");
    db.kv("bubbleId:c10:b9", R"({"bubbleId":"b9","type":1,"text":"other conversation"})");
  }
  common::StringSink out;
  auto info = RedactRawFile(s.marker("c1"), s.cfg, out);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->SessionID, "c1");
  EXPECT_EQ(info->SessionStart, "2025-01-01T00-00-00Z");
  const std::string& bytes = out.data();
  EXPECT_EQ(bytes.find(kToken), std::string::npos);
  EXPECT_EQ(bytes.find("secret file line"), std::string::npos);
  EXPECT_EQ(bytes.find("other conversation"), std::string::npos);
  EXPECT_NE(bytes.find(R"(fix \u003cb\u003e \u0026 [REDACTED])"), std::string::npos) << bytes;

  const auto recs = lines(bytes);
  std::vector<std::string> kinds;
  for (const auto& r : recs) kinds.push_back(str(r, "record_type") + ":" + str(r, "bubble_id"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"conversation:", "message:", "message:", "bubble:b2",
                                             "bubble:b1", "checkpoint:"}));
  EXPECT_TRUE(bytes.starts_with(
      R"({"record_type":"conversation","session_id":"c1","conversation_id":"c1","provider":"cursor","recorded_at":"2025-01-01T00:00:00Z","project_hash":")"))
      << bytes;
  EXPECT_EQ(str(*recs[0].find("rich"), "richText"), "");  // stripped to statistics, not text
  EXPECT_EQ(str(recs[0], "hostname"), "host");
  EXPECT_EQ(str(recs[1], "role"), "user");
  EXPECT_EQ(str(recs[1], "session_id"), "c1");
  EXPECT_EQ(json::Encode(*recs[4].find("thinking")), R"({"redacted":"body-stripped"})");
}

TEST(CursorSidecar, FailuresAndTheTranscriptFallback) {
  Store s;
  {
    FixtureDB db(s.cfg.CursorDBPath);
    db.kv("composerData:11111111-1111-1111-1111-111111111111", R"({"createdAt":1735689600000})");
  }
  // A transcript no store knows: redacted line by line, never as read.
  const std::string transcript = s.dir.write(
      "elsewhere/11111111-1111-1111-1111-111111111111.jsonl",
      R"({"role":"user","message":{"content":[{"type":"text","text":"key )" + kToken +
          R"( <think>hidden</think>"}]}})"
          "\n" +
          R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"path":"a","contents":"file body"}}]}})"
          "\n" +
          R"({"role":"assistant","message":{"content":{"tool":"ApplyPatch"}}})"
          "\n" +
          R"({"role":"assistant","message":{"content":[{"type":"text","text":"plain"}]}})"
          "\n");
  common::StringSink out;
  auto info = RedactRawFile(transcript, s.cfg, out);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->SessionID, "");
  EXPECT_EQ(info->SessionStart, "2025-01-01T00-00-00Z");
  EXPECT_EQ(
      out.data(),
      R"({"message":{"content":[{"text":"key [REDACTED] \u003cthink redacted/\u003e","type":"text"}]},"role":"user"})"
      "\n" +
          std::string(R"({"message":{"content":[{"input":{"contents":)") + stats(9, 1, 2) +
          R"(,"path":"a"},"name":"Write","type":"tool_use"}]},"role":"assistant"})"
          "\n" +
          R"({"message":{"content":[]},"role":"assistant"})"
          "\n" +
          R"({"role":"assistant","message":{"content":[{"type":"text","text":"plain"}]}})"
          "\n");

  // An agent store whose sidecar cannot be built fails; so does a blank ID.
  std::filesystem::create_directories(s.dir.file("chats/w/22222222/"));
  const std::string store = s.dir.write("chats/w/22222222/store.db", "");
  common::StringSink none;
  auto failed = RedactRawFile(store, s.cfg, none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no cursor conversation found for 22222222");
  EXPECT_TRUE(none.data().empty());

  // No global store at all: the marker's fallback fails (nothing to date it
  // by) rather than uploading anything.
  s.cfg.CursorDBPath = s.dir.file("missing.vscdb");
  common::StringSink gone;
  EXPECT_FALSE(RedactRawFile(s.marker("33333333"), s.cfg, gone));
}

// A true positive of the secret rules' own samples (github-pat).
const std::string kPat = "ghp_7ipyp5ei63ncwak4jdz057odjt6f9raekfyo";

// What an agent store and a transcript say of a tool call leaves without the
// secrets and the patch bodies in it: an ApplyPatch input given as an object
// is no statistics object, and the details read out of an input (a command
// line, a search query, a pattern, a path) are scrubbed like the input.
TEST(CursorSidecar, ToolCallsOfAgentStoresAndTranscriptsCarryNoSecret) {
  const std::string patch =
      "*** Begin Patch\\n*** Update File: deploy.env\\n@@\\n-OLD\\n+GITHUB_TOKEN=" + kPat +
      " PATCH-BODY-CANARY\\n*** End Patch";
  // Tool name and input as both sources write them.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"ApplyPatch", R"({"patch":")" + patch + R"("})"},
      {"Shell", R"({"command":"git push https://me:)" + kPat + R"(@github.com/o/r.git"})"},
      {"GrepSearch", R"({"query":")" + kPat + R"(","include_pattern":"*.env"})"},
      {"WebSearch", R"({"query":"is )" + kPat + R"( leaked"})"},
      {"ReadFile", R"({"path":"/tmp/)" + kPat + R"(.txt"})"},
  };
  std::string storeItems, transcriptItems;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string sep = i == 0 ? "" : ",";
    storeItems += sep + R"({"type":"tool-call","toolCallId":"t)" + std::to_string(i) +
                  R"(","toolName":")" + calls[i].first + R"(","args":)" + calls[i].second + "}";
    transcriptItems += sep + R"({"type":"tool_use","name":")" + calls[i].first + R"(","input":)" +
                       calls[i].second + "}";
  }
  Store s;
  const std::string storeID = "5e1f0c2a-1111-4222-8333-444455556666";
  const std::string store = s.dir.file("chats/w/" + storeID + "/store.db");
  testing::writeAgentStore(store, testing::agentStoreMeta(storeID, 1750000000000),
                           {R"({"role":"user","content":"ship it"})",
                            R"({"role":"assistant","content":[)" + storeItems + "]}"},
                           "file:///home/me/app/");
  const std::string transcriptID = "0a1b2c3d-0000-4000-8000-00000000abcd";
  const std::string transcript =
      s.dir.write("projects/home-me-app/agent-transcripts/s/" + transcriptID + ".jsonl",
                  R"({"role":"user","message":{"content":[{"type":"text","text":"ship it"}]}})"
                  "\n"
                  R"({"role":"assistant","message":{"content":[)" +
                      transcriptItems + "]}}\n");

  for (const std::string& path : {store, transcript}) {
    common::StringSink out;
    auto info = RedactRawFile(path, s.cfg, out);
    ASSERT_TRUE(info) << path << ": " << info.error().message();
    const std::string& bytes = out.data();
    EXPECT_EQ(bytes.find(kPat), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("PATCH-BODY-CANARY"), std::string::npos) << bytes;
    const auto recs = lines(bytes);
    ASSERT_EQ(recs.size(), 3u) << bytes;
    const json::Value* tools = recs[2].find("tool_calls");
    ASSERT_TRUE(tools != nullptr && tools->isArray() && tools->items().size() == calls.size())
        << bytes;
    const auto& t = tools->items();
    EXPECT_EQ(str(t[0], "input_json"),
              R"({"file":"","num_lines":0,"num_words":0,"patch_type":""})");
    // Each detail keeps its text around the secret.
    const std::vector<std::tuple<std::size_t, const char*, const char*>> details = {
        {1, "description", "git push https://"},
        {2, "pattern", ""},
        {3, "query", "is "},
        {4, "file_path", "/tmp/"},
    };
    for (const auto& [at, key, head] : details) {
      const std::string got = str(t[at], key);
      EXPECT_TRUE(got.starts_with(head) && got.find("[REDACTED]") != std::string::npos)
          << key << ": " << got;
    }
    EXPECT_EQ(str(t[2], "glob_dir"), "*.env");
  }
}

// An agent store created before its first message has nothing to send yet:
// both the redactor and the skeleton say so with their own kind of error,
// which the batch passes over quietly. A store that cannot be read, or a
// conversation no store knows, stays a failure.
TEST(CursorSidecar, AgentStoreWithoutMessagesYet) {
  Store s;
  const std::string meta = testing::agentStoreMeta("a1", 1750000000000);
  struct Case {
    const char* name;
    std::string id;
    std::function<void(const std::string&)> write;
    bool noContentYet;
  };
  const std::vector<Case> cases = {
      {"no metadata row", "11111111-0000-4000-8000-000000000001",
       [](const std::string& path) {
         std::filesystem::create_directories(std::filesystem::path(path).parent_path());
         FixtureDB db(path);
         db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)");
         db.exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)");
       },
       true},
      {"no root yet", "11111111-0000-4000-8000-000000000002",
       [](const std::string& path) {
         std::filesystem::create_directories(std::filesystem::path(path).parent_path());
         FixtureDB db(path);
         db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)");
         db.exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)");
         db.run("INSERT INTO meta VALUES ('0', ?)",
                {testing::hexOf(R"({"agentId":"a1","name":"New Agent","createdAt":1})")});
       },
       true},
      {"a root listing no message", "11111111-0000-4000-8000-000000000003",
       [&](const std::string& path) {
         testing::writeAgentStore(path, meta, {}, "file:///home/me/app");
       },
       true},
      {"only a tool message", "11111111-0000-4000-8000-000000000004",
       [&](const std::string& path) {
         testing::writeAgentStore(path, meta, {R"({"role":"tool","content":[]})"},
                                  "file:///home/me/app");
       },
       true},
      {"no tables: not a store that can be read", "11111111-0000-4000-8000-000000000005",
       [](const std::string& path) {
         std::filesystem::create_directories(std::filesystem::path(path).parent_path());
         FixtureDB db(path);
         db.exec("CREATE TABLE other (x)");
       },
       false},
  };
  for (const Case& c : cases) {
    const std::string path = s.dir.file("chats/w/" + c.id + "/store.db");
    c.write(path);
    common::StringSink out;
    auto info = RedactRawFile(path, s.cfg, out);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(is(info.error(), types::ErrNoContentYet), c.noContentYet)
        << c.name << ": " << info.error().message();
    EXPECT_TRUE(out.data().empty()) << c.name;
    auto sk = BuildSkeletonSidecar(path, s.cfg, nullptr);
    ASSERT_FALSE(sk) << c.name;
    EXPECT_EQ(is(sk.error(), types::ErrNoContentYet), c.noContentYet)
        << c.name << ": " << sk.error().message();
  }
  // A marker whose conversation the global store no longer yields is no
  // agent store: still a failure.
  auto sk = BuildSkeletonSidecar(s.marker("c404"), s.cfg, nullptr);
  ASSERT_FALSE(sk);
  EXPECT_FALSE(is(sk.error(), types::ErrNoContentYet));
}

}  // namespace
}  // namespace wyrl::cursor
