// What leaves of Cursor's records is decided by one table: these tests hold
// the document to it and plant markers in every shape the table must close.
#include "agents/cursor/fields.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "agents/cursor/blobs.hpp"
#include "agents/cursor/sidecar.hpp"
#include "agents/cursor/sources_fixtures.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/json/json.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

using testing::FixtureDB;
using wyrl::testing::ScratchDir;

// A marker planted in content; finding it anywhere in an output means that content left.
const std::string kMark = "QQFAILCLOSEDQQ";

// ---- The document and the table -------------------------------------------

// The lines of the fenced block under the heading `name`, comments left out.
std::vector<std::string> docBlock(const std::string& doc, const std::string& name) {
  std::vector<std::string> out;
  const std::size_t heading = doc.find("\n## " + name + "\n");
  if (heading == std::string::npos) {
    ADD_FAILURE() << "no heading " << name;
    return out;
  }
  // Skips the five characters of "\n```\n" to reach the block's first line, then reads up to the
  // next fence.
  const std::size_t open = doc.find("\n```\n", heading);
  const std::size_t close = doc.find("\n```", open + 5);
  std::istringstream in(doc.substr(open + 5, close - open - 5));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("#")) out.push_back(line);
  }
  return out;
}

TEST(CursorFields, DocumentListsTheTable) {
  std::ifstream f(std::string(WYRL_SOURCE_DIR) + "/docs/what-leaves-cursor.md");
  ASSERT_TRUE(f);
  std::stringstream buf;
  buf << f.rdbuf();
  const std::string doc = buf.str();

  // Each rule becomes "Kind Path" in one of two multisets, so a rule listed twice must appear
  // twice in the document too.
  std::multiset<std::string> leave, replaced;
  for (const FieldRule& r : FieldTable()) {
    const std::string line = std::string(r.Kind) + " " + std::string(r.Path);
    (r.Fate == FieldFate::Removed ? replaced : leave).insert(line);
  }
  const auto docLeave = docBlock(doc, "Fields that leave");
  const auto docReplaced = docBlock(doc, "Fields replaced");
  EXPECT_EQ(std::multiset<std::string>(docLeave.begin(), docLeave.end()), leave);
  EXPECT_EQ(std::multiset<std::string>(docReplaced.begin(), docReplaced.end()), replaced);

  std::string names;
  // The naming members must appear in the document as one space-separated line.
  for (std::string_view n : NamingMembers()) names += (names.empty() ? "" : " ") + std::string(n);
  EXPECT_EQ(docBlock(doc, "Naming members"), std::vector<std::string>{names});
}

TEST(CursorFields, PathPatterns) {
  struct Case {
    std::string pattern;
    std::vector<std::string_view> path;
    bool want;
  };
  // "*" matches exactly one segment, "**" any number including none, and "[]" stands for an array
  // element. So "**.result" matches "result" at any depth but only as the last segment, and
  // "params.**" matches params itself.
  const std::vector<Case> cases = {
      {"text", {"text"}, true},
      {"text", {"x", "text"}, false},
      {"**.result", {"result"}, true},
      {"**.result", {"a", "[]", "result"}, true},
      {"**.result", {"result", "x"}, false},
      {"files.[].uri.*", {"files", "[]", "uri", "path"}, true},
      {"files.[].uri.*", {"files", "[]", "uri"}, false},
      {"toolFormerData.params.**", {"toolFormerData", "params"}, true},
      {"toolFormerData.params.**", {"toolFormerData", "params", "a", "[]", "b"}, true},
      {"context.mentions.*.*.[].uuid", {"context", "mentions", "a", "b", "[]", "uuid"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldPathMatches(c.pattern, c.path), c.want) << c.pattern;
  }
  // Rules of any kind come before a kind's own: a body under a kept subtree
  // is still removed.
  const std::vector<std::string_view> body = {"toolFormerData", "params", "contents"};
  // contents is removed even though it sits under toolFormerData.params, whose subtree is
  // scrubbed.
  EXPECT_EQ(FieldFateOf("bubble", body), FieldFate::Removed);
  EXPECT_EQ(FieldFateOf("bubble", std::vector<std::string_view>{"toolFormerData", "params", "x"}),
            FieldFate::Scrubbed);
  // A path that no rule covers has no fate.
  EXPECT_EQ(FieldFateOf("bubble", std::vector<std::string_view>{"toolFormerData", "output"}),
            std::nullopt);
}

// ---- Markers in every class of content --------------------------------------

struct Store {
  // Every path in the config lies inside this scratch directory, which is removed with the Store.
  ScratchDir dir;
  types::Config cfg;
  Store() {
    cfg.CursorConfigDir = dir.file("cursor");
    cfg.CursorDBPath = dir.file("cursor/globalStorage/state.vscdb");
    cfg.CursorProjectsDir = dir.file("projects");
    cfg.CursorChatsDir = dir.file("chats");
    // Only the global storage directory is created, so the database file can be made inside it.
    std::filesystem::create_directories(dir.file("cursor/globalStorage"));
  }
  // An empty file named after the conversation, passed to RedactRawFile as the source to redact.
  std::string marker(const std::string& id) { return dir.write("markers/" + id + ".vscdb", ""); }
};

// The sidecar of conversation c1 built from a store holding the composer, a
// user bubble and an assistant bubble, and the given extra rows.
std::string sidecarOf(const std::vector<std::pair<std::string, std::string>>& rows,
                      const std::string& composer = R"({"createdAt":1735689600000})") {
  // Each call gets its own Store, so cases never see each other's rows. The fixture closes before
  // redaction reads the store.
  Store s;
  {
    FixtureDB db(s.cfg.CursorDBPath);
    db.kv("composerData:c1", composer);
    db.kv("bubbleId:c1:u1", R"({"bubbleId":"u1","type":1,"text":"please fix it"})");
    for (const auto& [key, value] : rows) db.kv(key, value);
  }
  common::StringSink out;
  // The user bubble's text "please fix it" is what the callers expect to find in the output.
  auto info = RedactRawFile(s.marker("c1"), s.cfg, out);
  EXPECT_TRUE(info) << info.error().message();
  return out.data();
}

// An assistant bubble with the given members spliced in before the closing brace.
std::string bubble(const std::string& members) {
  return R"({"bubbleId":"b2","type":2,"text":"done",)" + members + "}";
}

TEST(CursorFailClosed, ContentOfEveryClassStaysHome) {
  const std::string m = kMark;
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string composer = R"({"createdAt":1735689600000})";
  };
  // Each case hides the marker in one class of content: tool parameters and raw arguments,
  // file-writing shell commands, tool output, references, attached context, checkpoints and JSON
  // held inside strings. A case with an empty value replaces the composer row instead of adding a
  // row.
  const std::vector<Case> cases = {
      {"edit_notebook params", "bubbleId:c1:b2",
       bubble(
           R"("toolFormerData":{"name":"edit_notebook","params":"{\"target_notebook\":\"n.ipynb\",\"new_string\":\")" +
           m + R"(\"}"})")},
      {"EditNotebook raw args", "bubbleId:c1:b2",
       bubble(
           R"("toolFormerData":{"name":"EditNotebook","rawArgs":"{\"notebook_path\":\"n.ipynb\",\"new_source\":\")" +
           m + R"(\"}"})")},
      {"MCP write_file", "bubbleId:c1:b2",
       bubble(
           R"("toolFormerData":{"name":"mcp_filesystem_write_file","params":"{\"path\":\"a.txt\",\"content\":\")" +
           m + R"(\"}"})")},
      {"terminal command writing a file", "bubbleId:c1:b2",
       bubble(
           R"("toolFormerData":{"name":"run_terminal_cmd","params":"{\"command\":\"cat <<'EOF' > app.py\\n)" +
           m + R"(\\nEOF\"}","rawArgs":"{\"command\":\"printf '%s' )" + m + R"( > app.py\"}"})")},
      {"tool output under output", "bubbleId:c1:b2",
       bubble(R"("toolFormerData":{"name":"run_terminal_cmd","output":")" + m + R"("})")},
      {"tool output under additionalData", "bubbleId:c1:b2",
       bubble(R"("toolFormerData":{"name":"run_terminal_cmd","additionalData":{"output":")" + m +
              R"(","sessionId":"s1"}})")},
      {"tool output inside a JSON text", "composerData:c1", "",
       R"({"createdAt":1735689600000,"capabilities":[{"type":15,"data":{"bubbleDataMap":"{\"b2\":{\"output\":\")" +
           m + R"(\"}}"}}]})"},
      {"web references", "bubbleId:c1:b2",
       bubble(R"("webReferences":[{"title":"t","url":"https://x","chunk":")" + m + R"("}])")},
      {"docs references", "bubbleId:c1:b2",
       bubble(R"("docsReferences":[{"name":"doc","content":")" + m + R"("}])")},
      {"web search snippets", "bubbleId:c1:b2",
       bubble(R"("aiWebSearchResults":[{"title":"t","snippet":")" + m + R"("}])")},
      {"attached commit diff", "bubbleId:c1:b2",
       bubble(R"("context":{"commits":[{"sha":"abc","diff":")" + m + R"("}]})")},
      {"attached pull request diff", "bubbleId:c1:b2",
       bubble(R"("context":{"pullRequests":[{"number":3,"diff":")" + m + R"("}]})")},
      {"notepad", "bubbleId:c1:b2",
       bubble(R"("context":{"notepads":[{"name":"n","text":")" + m + R"("}]})")},
      {"picked UI element", "bubbleId:c1:b2",
       bubble(R"("context":{"uiElementSelections":[{"element":"<div>)" + m + R"(</div>"}]})")},
      {"small attached image", "bubbleId:c1:b2",
       bubble(R"("context":{"selectedImages":[{"uuid":"i","data":")" + m + R"("}]})")},
      {"long text under text", "bubbleId:c1:b2",
       bubble(R"("intermediateChunks":[{"text":")" + std::string(5000, 'x') + m + R"("}])")},
      {"checkpoint after content", "checkpointId:c1:k1",
       R"({"files":[{"uri":{"path":"/a"},"afterContent":")" + m + R"("}]})"},
      {"newly created file", "checkpointId:c1:k1",
       R"({"newlyCreatedFiles":[{"uri":{"path":"/a"},"content":")" + m + R"("}]})"},
      {"compaction summary", "bubbleId:c1:b2",
       bubble(R"("cachedConversationSummary":"{\"summary\":\")" + m + R"(\"}")")},
      {"priced code chunks", "bubbleId:c1:b2",
       bubble(R"("promptDryRunInfo":"{\"codeChunksV2\":[{\"contents\":\")" + m + R"(\"}]}")")},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> rows;
    if (!c.value.empty()) rows.emplace_back(c.key, c.value);
    const std::string out = c.value.empty() ? sidecarOf(rows, c.composer) : sidecarOf(rows);
    // The user's own text must still leave, so an output emptied of everything cannot pass.
    EXPECT_NE(out.find("please fix it"), std::string::npos) << c.name;
    EXPECT_EQ(out.find(kMark), std::string::npos) << c.name << "\n" << out;
  }
}

TEST(CursorFailClosed, BlobStreamContentStaysHome) {
  const std::string m = kMark;
  struct Case {
    const char* name;
    std::string blob;
  };
  const std::vector<Case> cases = {
      {"system message with rules",
       R"({"role":"system","content":"Always obey rule )" + m + R"("})"},
      {"system text items",
       R"({"role":"system","content":[{"type":"text","text":"<rules>)" + m + R"(</rules>"}]})"},
      {"tool message with a text", R"({"role":"tool","content":"total 8 )" + m + R"("})"},
      {"attached files outside the query",
       R"({"role":"user","content":[{"type":"text","text":"<attached_files>\n<file_contents path=\"a.py\">)" +
           m + R"(</file_contents>\n</attached_files>\n<user_query>fix</user_query>"}]})"},
      {"image item", R"({"role":"user","content":[{"type":"image","image":")" + m +
                         R"(","mimeType":"image/png"}]})"},
      {"file item",
       R"({"role":"user","content":[{"type":"file","data":")" + m + R"(","filename":"a.txt"}]})"},
      {"other JSON object", R"({"kind":"state","notes":")" + m + R"("})"},
  };
  for (const Case& c : cases) {
    // Each blob is redacted alone under the same blob id.
    auto got = redactAgentKvBlob(testing::blobID(1), c.blob);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->find(kMark), std::string::npos) << c.name << "\n" << *got;
  }
  // The conversation's own words and the names that steer still leave.
  auto user = redactAgentKvBlob(
      testing::blobID(1),
      R"({"role":"user","content":[{"type":"text","text":"<attached_files><file_contents path=\"a.py\">x</file_contents></attached_files> fix it"}]})");
  ASSERT_TRUE(user);
  // The attached file's contents are replaced by an escaped self-closing tag that keeps only its
  // path, and the user's words after it remain.
  EXPECT_NE(user->find(R"(\u003cfile path=\"a.py\"/\u003e fix it)"), std::string::npos) << *user;
  auto image = redactAgentKvBlob(testing::blobID(1),
                                 R"({"role":"user","content":[{"type":"image","size":3}]})");
  ASSERT_TRUE(image);
  // An image item with no data keeps its size and type, in key order.
  EXPECT_NE(image->find(R"({"size":3,"type":"image"})"), std::string::npos) << *image;
}

TEST(CursorFailClosed, TranscriptFallbackKeepsNoToolResultNorBrokenLine) {
  Store s;
  {
    FixtureDB db(s.cfg.CursorDBPath);
    // A composer row exists under the id the transcript file is named after, and the file lies
    // outside the configured directories.
    db.kv("composerData:11111111-1111-1111-1111-111111111111", R"({"createdAt":1735689600000})");
  }
  // A truncated JSON line whose text contains the marker.
  const std::string cut =
      R"({"role":"tool","message":{"content":[{"type":"tool_result","content":"cut )" + kMark +
      " here";
  // The lines are a tool result with a text body, one with a list body, the truncated line, a
  // non-JSON line and a plain user text.
  const std::string transcript = s.dir.write(
      "elsewhere/11111111-1111-1111-1111-111111111111.jsonl",
      R"({"role":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
          kMark +
          R"("}]}})"
          "\n" +
          R"({"role":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":")" +
          kMark +
          R"("}]}]}})"
          "\n" +
          cut + "\n" + "not json " + kMark + "\n" +
          R"({"role":"user","message":{"content":[{"type":"text","text":"hello"}]}})"
          "\n");
  common::StringSink out;
  auto info = RedactRawFile(transcript, s.cfg, out);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(out.data().find(kMark), std::string::npos) << out.data();
  // The truncated line and the "not json" line are the two lines that fail to parse.
  EXPECT_EQ(info->UnparsedLines, 2);
  // The truncated line is still recorded through UnparsedLineJSON; since no marker reaches the
  // output, that record does not carry the line's text.
  EXPECT_NE(out.data().find(common::UnparsedLineJSON(cut) + "\n"), std::string::npos) << out.data();
  EXPECT_NE(out.data().find(R"("text":"hello")"), std::string::npos) << out.data();
}

// A crafted store with content where the real store leaves a value empty,
// unknown members, unknown record shapes and long texts under naming keys.
TEST(CursorFailClosed, PlantedUnknownsDoNotLeave) {
  const std::string m = kMark;
  // A 300-character name ending in the marker: long text under a naming key must not leave.
  const std::string longName = std::string(300, 'n') + m;
  const std::string out = sidecarOf(
      {
          {"bubbleId:c1:b2",
           R"({"bubbleId":"b2","type":2,"text":"done","brandNewField":")" + m +
               R"(","toolFormerData":")" + m + R"( where an object was expected","context":[")" +
               m + R"("],"name":")" + longName + R"(","status":"line one\n)" + m +
               R"(","nested":{"deeper":{"list":[")" + m + R"(",{"x":")" + m +
               R"("}],"count":4,"flag":true,"none":null}},"images":[],"attachedCodeChunks":[]})"},
          {"checkpointId:c1:k1", R"({"files":[{"uri":{"path":"/a"},"unknownBody":")" + m +
                                     R"("}],"mystery":{"a":")" + m + R"("}})"},
      },
      R"({"createdAt":1735689600000,"status":"completed","newComposerField":")" + m +
          R"(","fullConversationHeadersOnly":[{"bubbleId":"u1","type":1},{"bubbleId":"b2","type":2,"summary":")" +
          m + R"("}]})");
  // The marker appears in unknown members, a string where an object was expected, a list of
  // strings, a multi-line status, nested lists and objects, an unknown checkpoint member and a
  // header summary; none of it may leave.
  EXPECT_EQ(out.find(kMark), std::string::npos) << out;
  // What fails closed keeps its shape: numbers, flags, nulls, short names,
  // empty lists.
  for (const std::string want :
       {R"("count":4)", R"("flag":true)", R"("none":null)", R"("status":"completed")",
        R"("images":[])", R"("attachedCodeChunks":[])", R"("brandNewField":{"num_chars":14,)"}) {
    // Numbers, flags, nulls, a short status and empty lists pass unchanged. An unknown string
    // becomes counts: the marker is 14 characters, hence "num_chars":14.
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
}

TEST(CursorFailClosed, EmptyListsStayLists) {
  for (const char* key : {"images", "diffHistories", "toolResults", "someNewList"}) {
    EXPECT_EQ(scrubJSONValue(key, "[]"), "[]") << key;
    // An empty list stays a list whatever the key, and surrounding spaces are dropped.
    EXPECT_EQ(scrubJSONValue(key, " [ ] "), "[]") << key;
  }
  // A list with an element is replaced by a fixed placeholder object.
  EXPECT_EQ(stripBodyValue("[1]"), R"({"redacted":"body-stripped"})");
}

}  // namespace
}  // namespace wyrl::cursor
