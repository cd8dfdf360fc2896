/*
 * Tests the reader for per-agent store.db files. Metadata is hex-encoded JSON in meta row '0' and
 * names a root blob. The root is a protocol-buffers message whose field-1 entries are 32-byte keys
 * of message blobs, in order, and whose field 9 holds the workspace URI. QueryStoreDBConversation
 * turns one file into a ParsedConversation, or returns an empty optional when nothing is worth
 * showing. QueryStoreDBConversationByID searches a chats directory for copies named by agent id
 * and skips corrupt ones. The decoding steps (decodeStoreDBMeta, parseStoreDBRoot,
 * storeDBWorkspacePath) are also tested on their own.
 */
#include "agents/cursor/storedb.hpp"

#include <gtest/gtest.h>

#include "agents/cursor/conversation.hpp"
#include "agents/cursor/sources_fixtures.hpp"
#include "internal/anonymize/anonymize.hpp"
#include "internal/logger/logger.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

using cursor::testing::blobID;
using cursor::testing::blobKey;
using cursor::testing::FixtureDB;
using cursor::testing::hexOf;
using cursor::testing::lengthField;
using cursor::testing::varint;

// Serves both as the agentId in the metadata and as the directory name that the by-id search looks
// for.
constexpr const char* kAgent = "5e1f0c2a-1111-4222-8333-444455556666";

struct StoreSpec {
  std::string metaJSON;
  std::vector<std::string> messages;
  // The project name "shop" is the last path component of this URI, whose trailing slash is
  // ignored.
  std::string uri = "file:///home/me/shop/";
};

void writeStore(const std::string& path, const StoreSpec& spec) {
  cursor::testing::writeAgentStore(path, spec.metaJSON, spec.messages, spec.uri);
}

std::string meta(int64_t createdAt, const std::string& name = "",
                 const std::string& model = "gpt-5") {
  return cursor::testing::agentStoreMeta(kAgent, createdAt, name, model);
}

// Six blobs, of which three become messages. The system message and the line that is not JSON are
// dropped. The user text is the trimmed body of <user_query>, with <env> removed. The tool message
// adds no message of its own and attaches results to calls by toolCallId. The 250 x's push the
// rejection reason past 200 characters.
const std::vector<std::string> kMessages = {
    R"({"role":"system","content":"You are an agent"})",
    R"({"role":"user","content":"<env>os</env>\n<user_query>\n add a cart \n</user_query>"})",
    R"({"role":"assistant","content":[{"type":"text","text":" On it. "},)"
    R"({"type":"tool-call","toolCallId":"t1","toolName":"edit_file","args":{"target_file":"cart.go","code_edit":"SECRET BODY LINE"}},)"
    R"({"type":"tool-call","toolCallId":"t2","toolName":"read_file","args":{"target_file":"main.go"}},)"
    R"({"type":"tool-call","toolCallId":"t3","toolName":"ApplyPatch","args":{"patch":"object args"}}]})",
    R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"t1","result":"Rejected: the user said no, )" +
        std::string(250, 'x') +
        R"("},{"type":"tool-result","toolCallId":"t2","result":"done"},)"
        R"({"type":"tool-result","toolCallId":"t3","result":{"rejected":true}}]})",
    "not json at all",
    R"({"role":"assistant","content":[{"type":"text","text":"Added."}]})",
};

TEST(CursorStoreDB, RebuildsAConversation) {
  wyrl::testing::ScratchDir dir;
  const std::string path = dir.file("store.db");
  // createdAt 1750000000789 ms truncates to 1750000000 s, which is 2025-06-15T15:06:40Z. The
  // padded name is trimmed to become the title.
  writeStore(path, {meta(1750000000789, "  Cart work  "), kMessages});

  auto got = QueryStoreDBConversation(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const ParsedConversation& c = **got;
  EXPECT_EQ(c.ConversationID, kAgent);
  EXPECT_EQ(c.RecordedAt, "2025-06-15T15:06:40Z");
  EXPECT_EQ(c.StartedAt, c.RecordedAt);
  EXPECT_EQ(c.EndedAt, c.RecordedAt);
  EXPECT_EQ(c.ModelName, "gpt-5");
  EXPECT_EQ(c.ProjectName, "shop");
  EXPECT_EQ(c.ProjectHash, anonymize::HashString("shop"));
  EXPECT_EQ(c.Title, "Cart work");
  ASSERT_EQ(c.UsageByModel.count("gpt-5"), 1u);
  ASSERT_EQ(c.Messages.size(), 3u);
  EXPECT_EQ(c.MessageCount, 3);

  EXPECT_EQ(c.Messages[0].Role, "user");
  EXPECT_EQ(c.Messages[0].Content, "add a cart");
  // Only assistant messages take the metadata's lastUsedModel, and user messages get none.
  EXPECT_EQ(c.Messages[0].Model, "");
  EXPECT_EQ(c.Messages[1].Content, "On it.");
  EXPECT_EQ(c.Messages[1].Model, "gpt-5");
  EXPECT_EQ(c.Messages[2].Content, "Added.");
  // With no per-message times, each message gets the creation time plus its ordinal in seconds, so
  // 40, 41 and 42.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.Messages[i].Ordinal, static_cast<int64_t>(i));
    EXPECT_EQ(c.Messages[i].Timestamp, std::string("2025-06-15T15:06:4") + char('0' + i) + "Z");
    EXPECT_EQ(c.Messages[i].TimestampSource, "inferred_session_ordinal");
  }

  const auto& calls = c.Messages[1].ToolCalls;
  ASSERT_EQ(calls.size(), 3u);
  // The rejected call: failed, its reason cut to 200 characters.
  EXPECT_EQ(calls[0].ToolUseID, "t1");
  ASSERT_TRUE(calls[0].Success.has_value());
  EXPECT_FALSE(*calls[0].Success);
  EXPECT_EQ(calls[0].FailureReason.size(), 200u);
  EXPECT_EQ(calls[0].FailureReason.rfind("Rejected: the user said no, x", 0), 0u);
  EXPECT_TRUE(calls[0].FailureReasonTrimmed);
  // The edit's code body is kept out of the stored input.
  EXPECT_EQ(calls[0].InputJSON.find("SECRET BODY LINE"), std::string::npos) << calls[0].InputJSON;
  // "done" and a result that is not a string change nothing.
  EXPECT_FALSE(calls[1].Success.has_value());
  // The read_file args object is re-encoded as compact JSON.
  EXPECT_EQ(calls[1].InputJSON, R"({"target_file":"main.go"})");
  EXPECT_FALSE(calls[2].Success.has_value());
  // ApplyPatch with object arguments keeps them as they are.
  EXPECT_EQ(calls[2].InputJSON, R"({"patch":"object args"})");
}

TEST(CursorStoreDB, UndatedStoresAndStoresWithoutAConversation) {
  wyrl::testing::ScratchDir dir;
  // No creation time: no message times, no conversation times; the title
  // comes from the messages and "default" is no model.
  writeStore(dir.file("undated.db"), {meta(0, "", "default"), kMessages});
  auto undated = QueryStoreDBConversation(dir.file("undated.db"));
  ASSERT_TRUE(undated.has_value() && undated->has_value());
  EXPECT_EQ((**undated).RecordedAt, "");
  EXPECT_EQ((**undated).StartedAt, "");
  EXPECT_EQ((**undated).Title, "add a cart");
  EXPECT_EQ((**undated).ModelName, "");
  EXPECT_EQ((**undated).Messages[1].Model, "");
  ASSERT_EQ((**undated).UsageByModel.count("unknown"), 1u);
  for (const auto& m : (**undated).Messages) {
    EXPECT_EQ(m.Timestamp, "");
    EXPECT_EQ(m.TimestampSource, "");
  }

  // No meta row; a root id without its blob; only system messages.
  {
    FixtureDB db(dir.file("nometa.db"));
    db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)");
    db.exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)");
  }
  {
    FixtureDB db(dir.file("noroot.db"));
    db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)");
    db.exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)");
    // Meta hex without surrounding whitespace is accepted, but the root blob it names was never
    // inserted.
    db.run("INSERT INTO meta VALUES ('0', ?)", {hexOf(meta(1))});
  }
  writeStore(dir.file("system.db"), {meta(1), {R"({"role":"system","content":"x"})"}});
  // Each store yields success holding an empty optional, not an error.
  for (const char* name : {"nometa.db", "noroot.db", "system.db"}) {
    auto none = QueryStoreDBConversation(dir.file(name));
    ASSERT_TRUE(none.has_value()) << name << ": " << none.error().message();
    EXPECT_FALSE(none->has_value()) << name;
  }
}

TEST(CursorStoreDB, MetaDecodingErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"abc", "hex-decoding store.db meta: "},
      {"zz", "hex-decoding store.db meta: "},
      {hexOf("{not json"), "decoding store.db meta json: "},
      {hexOf(R"({"createdAt":1.5})"), "decoding store.db meta json: "},
  };
  for (const auto& c : cases) {
    auto r = decodeStoreDBMeta(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
  // Whitespace around the hex is stripped before decoding.
  auto ok = decodeStoreDBMeta(" \n" + hexOf(R"({"agentId":"a","createdAt":5})") + "\t");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->AgentID, "a");
  EXPECT_EQ(ok->CreatedAt, 5);
}

TEST(CursorStoreDB, RootBlobWalk) {
  // A field-1 entry counts as a message id only when it holds exactly 32 bytes, and its id is the
  // hex of those bytes.
  const std::string id1 = lengthField(1, blobKey(1)), id2 = lengthField(1, blobKey(2));
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> ids;
    std::string uri;
  } cases[] = {
      {"ids in order, repeats kept, first non-empty uri",
       lengthField(9, "") + id1 + id2 + id1 + lengthField(9, "file:///a") +
           lengthField(9, "file:///b"),
       {blobID(1), blobID(2), blobID(1)},
       "file:///a"},
      {"field 1 of another length skipped",
       lengthField(1, std::string(31, 'x')) + id2,
       {blobID(2)},
       ""},
      {"fixed-width and varint fields skipped",
       varint(3 << 3 | 1) + std::string(8, 'x') + varint(4 << 3 | 5) + std::string(4, 'x') +
           varint(5 << 3) + varint(300) + id1,
       {blobID(1)},
       ""},
      {"length past the end keeps what came before",
       id1 + varint(1 << 3 | 2) + varint(40) + "short",
       {blobID(1)},
       ""},
      {"truncated varint ends the walk", id1 + "\xff\xff", {blobID(1)}, ""},
      {"overlong varint ends the walk",
       id1 + std::string(10, '\xff') + "\x01" + id2,
       {blobID(1)},
       ""},
      {"group wire type ends the walk", id1 + varint(6 << 3 | 3) + id2, {blobID(1)}, ""},
  };
  for (const auto& c : cases) {
    const StoreDBRoot root = parseStoreDBRoot(c.data);
    EXPECT_EQ(root.MessageIDs, c.ids) << c.name;
    EXPECT_EQ(root.WorkspaceURI, c.uri) << c.name;
  }
}

TEST(CursorStoreDB, CopiesByIDSkipACorruptCopyWithOneWarning) {
  wyrl::testing::ScratchDir dir;
  // WYRL_WYRLHAVEN_DIR is set inside the scratch directory for the length of the test.
  wyrl::testing::ScopedEnv data("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  const std::string chats = dir.file("chats");
  dir.write(std::string("chats/a/") + kAgent + "/store.db", "this is not a database, just bytes");
  // Two copies share the agent id: the one under a/ is plain bytes and the one under b/ is valid.
  // The search must skip the first, log a single warning naming its path, and return the second.
  writeStore(dir.file(std::string("chats/b/") + kAgent + "/store.db"),
             {meta(1750000000000), kMessages});
  // Debug level is set so the warning about the corrupt copy is written to the log, which is read
  // before Close.
  ASSERT_TRUE(logger::Init(logger::Level::Debug).has_value());

  auto got = QueryStoreDBConversationByID(chats, kAgent);
  const std::string log = wyrl::testing::readFile(logger::LogPath());
  logger::Close();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got).Messages.size(), 3u);
  const std::string warning = "cursor store.db copy parse failed; trying other copies";
  const auto first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("chats/a/"), std::string::npos);

  // Only corrupt copies: the first failure, wrapped with its path.
  dir.write("chats/c/0000/store.db", "junk");
  // When every copy fails, the error is the first failure wrapped with that copy's path.
  auto bad = QueryStoreDBConversationByID(chats, "0000");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("parsing store.db copy " + chats + "/c/0000/store.db: ", 0),
            0u)
      << bad.error().message();

  // Ids are names, never patterns.
  for (const char* id : {"*", "..", "", "nope"}) {
    auto none = QueryStoreDBConversationByID(chats, id);
    ASSERT_TRUE(none.has_value()) << id;
    EXPECT_FALSE(none->has_value()) << id;
  }
  EXPECT_EQ(*storeDBWorkspacePath(dir.file(std::string("chats/b/") + kAgent + "/store.db")),
            "/home/me/shop");
}

}  // namespace
}  // namespace wyrl::cursor
