/*
 * Tests how stored Cursor chat bubbles become session messages, and how whole conversations are
 * rebuilt, listed and merged. Bubble JSON is decoded by bubbleOf, converted by bubbleToMessage and
 * encoded back, so each case compares one string. buildConversation takes ordered bubble entries,
 * a project-name map and a composer context. QueryConversation, QueryConversationsSince and
 * ListConversations read a scratch SQLite key-value database filled through FixtureDB. The listing
 * test requires the cheap listing and the full rebuild to agree on ids and composer times, and the
 * real-store test runs only when its corpus database exists.
 */
#include "agents/cursor/conversation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agents/cursor/enrich.hpp"
#include "agents/cursor/sources_fixtures.hpp"
#include "internal/anonymize/anonymize.hpp"
#include "internal/json/json.hpp"
#include "support/prerequisite.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

using testing::FixtureDB;
using wyrl::testing::ScratchDir;

// Records a test failure when decodeBubble yields nothing. The default bubble returned then lets
// the caller go on rather than crash on an empty optional.
CursorBubble bubbleOf(const std::string& value) {
  auto b = decodeBubble(value);
  EXPECT_TRUE(b) << value;
  return b.value_or(CursorBubble{});
}

// The message JSON a bubble gives, "" when it is dropped.
std::string messageJSON(const std::string& value, const std::string& conversationModel) {
  // A dropped bubble gives "", and a kept one gives its full JSON. The want strings show that
  // unset optional fields such as model or tokens are left out of the encoding.
  auto m = bubbleToMessage(bubbleOf(value), conversationModel);
  return m ? json::Encode(ToJSON(*m)) : "";
}

// A lone bubble is converted outside any conversation, so every expected ordinal is 0.
TEST(CursorConversation, BubblesToMessages) {
  struct Case {
    const char* name;
    std::string bubble;
    std::string model;
    std::string want;
  };
  // These cases set the rules. Type 1 gives a user message, and types 2 and 3 give assistant ones.
  // The model is the bubble's trimmed modelName, else the conversation model, else "unknown", and
  // a modelName of "default" counts as none. capabilityType 22 gives a compaction that keeps only
  // the untrimmed createdAt. A nameless tool, or blank text without a tool, drops the bubble.
  const std::vector<Case> cases = {
      {"user text trimmed", R"({"type":1,"text":"  hi  ","createdAt":"2025-01-01T00:00:00Z"})", "m",
       R"({"ordinal":0,"role":"user","content":"hi","timestamp":"2025-01-01T00:00:00Z","timestamp_source":"vendor"})"},
      {"blank user dropped", R"({"type":1,"text":"  "})", "", ""},
      {"user with tool data", R"({"type":1,"toolFormerData":{"name":"list_dir","params":"{}"}})",
       "",
       R"({"ordinal":0,"role":"user","content":"","timestamp":"","tool_calls":[{"tool_name":"list_dir","category":"Other","input_json":"{}"}]})"},
      {"type 3 falls back to the conversation model", R"({"type":3,"text":"x"})", "conv-model",
       R"({"ordinal":0,"role":"assistant","content":"x","timestamp":"","model":"conv-model"})"},
      {"type 3 without any model", R"({"type":3,"text":"x","modelInfo":{"modelName":"default"}})",
       "", R"({"ordinal":0,"role":"assistant","content":"x","timestamp":"","model":"unknown"})"},
      {"blank type 3 without tool dropped", R"({"type":3,"text":" "})", "m", ""},
      {"own model and tokens",
       R"({"type":2,"text":"a","modelInfo":{"modelName":" gpt "},"tokenCount":{"inputTokens":3,"outputTokens":4}})",
       "m",
       R"({"ordinal":0,"role":"assistant","content":"a","timestamp":"","model":"gpt","input_tokens":3,"output_tokens":4})"},
      {"compaction reads nothing else",
       R"({"type":2,"capabilityType":22,"text":"ignored","createdAt":" "})", "m",
       R"({"ordinal":0,"role":"compaction","content":"","timestamp":" "})"},
      {"tool without a name", R"({"type":2,"text":"","toolFormerData":{"name":"","params":"{}"}})",
       "m", ""},
      {"rawArgs when params are blank",
       R"({"type":2,"toolFormerData":{"name":"run_terminal_cmd","params":" ","rawArgs":"{\"command\":\"ls\"}"}})",
       "m",
       R"({"ordinal":0,"role":"assistant","content":"","timestamp":"","model":"m","tool_calls":[{"tool_name":"run_terminal_cmd","category":"Other","input_json":"{\"command\":\"ls\"}"}]})"},
      {"rejected tool",
       R"({"type":2,"toolFormerData":{"name":"read_file","params":"{\"target_file\":\"f\"}","result":"{\"rejected\":true}"}})",
       "m",
       R"({"ordinal":0,"role":"assistant","content":"","timestamp":"","model":"m","tool_calls":[{"tool_name":"read_file","category":"Read","input_json":"{\"target_file\":\"f\"}","success":false,"failure_reason":"Rejected: user rejected the tool call","file_path":"f"}]})"},
      {"apply_patch keeps statistics only",
       R"({"type":2,"toolFormerData":{"name":"apply_patch","rawArgs":"*** Update File: a\n@@\n+secret body"}})",
       "m",
       R"({"ordinal":0,"role":"assistant","content":"","timestamp":"","model":"m","tool_calls":[{"tool_name":"apply_patch","category":"Edit","input_json":"{\"file\":\"a\",\"num_lines\":2,\"num_words\":3,\"patch_type\":\"Update\"}","file_path":"a","new_len":2}]})"},
  };
  // Streaming the case name makes a failure show which bubble broke.
  for (const Case& c : cases) EXPECT_EQ(messageJSON(c.bubble, c.model), c.want) << c.name;
}

// Keys run k0, k1, … and each entry carries its index as the third field. The vector order is
// therefore the order buildConversation receives.
std::vector<CursorBubbleEntry> entries(const std::vector<std::string>& values) {
  std::vector<CursorBubbleEntry> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.push_back({"k" + std::to_string(i), bubbleOf(values[i]), static_cast<int64_t>(i)});
  }
  return out;
}

TEST(CursorConversation, InterruptedConversation) {
  ComposerContext ctx;
  ctx.CreatedAt = 1735689600000;
  ctx.LastUpdatedAt = 1735689900000;
  // Any status that is neither blank nor "completed" counts as interrupted, as the loop below
  // checks. This padded value is not blank.
  ctx.Status = " ABORTED ";
  // The map gives "c1" the project "proj". Two bubbles plus the added system message make three
  // messages, and that system message takes ordinal 2.
  auto conv = buildConversation(
      "c1",
      entries({R"({"type":1,"text":"do it","createdAt":"2025-01-01T00:01:00Z"})",
               R"({"type":2,"toolFormerData":{"name":"run_terminal_cmd","params":"{}"}})"}),
      {{"c1", "proj"}}, {}, ctx);
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->Messages.size(), 3u);
  const SessionMessage& last = conv->Messages.back();
  EXPECT_EQ(last.Role, "system");
  EXPECT_EQ(last.Ordinal, 2);
  EXPECT_EQ(last.Content.size(), 112u);
  // LastUpdatedAt 1735689900000 ms is 2025-01-01T00:05:00Z. It dates the system message and
  // EndedAt. RecordedAt comes from CreatedAt, 1735689600000 ms or 00:00:00Z, and StartedAt from
  // the first bubble's own time.
  EXPECT_EQ(last.Timestamp, "2025-01-01T00:05:00Z");
  EXPECT_TRUE(conv->Messages[1].ToolCalls.at(0).Interrupted);
  EXPECT_EQ(conv->MessageCount, 3);
  EXPECT_EQ(conv->RecordedAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(conv->StartedAt, "2025-01-01T00:01:00Z");
  EXPECT_EQ(conv->EndedAt, "2025-01-01T00:05:00Z");
  EXPECT_EQ(conv->Title, "do it");
  EXPECT_EQ(conv->ProjectName, "proj");
  EXPECT_EQ(conv->ProjectHash, anonymize::HashString("proj"));
  // The single assistant bubble has no model and no tokens, so usage counts it once under
  // "unknown" with zero tokens.
  EXPECT_EQ(json::Encode(ToJSON(conv->UsageByModel)),
            R"({"unknown":{"input_tokens":0,"output_tokens":0,"count":1}})");

  // Blank or "completed" statuses add no system message, and every other status adds one. Without
  // a project map, the hash falls back to the conversation id.
  for (const char* status : {"Cancelled", "user_interrupted", "   ", "completed"}) {
    ctx.Status = status;
    auto c = buildConversation("c1", entries({R"({"type":1,"text":"x"})"}), {}, {}, ctx);
    const bool interrupted =
        std::string_view(status).find_first_not_of(' ') != std::string_view::npos &&
        std::string_view(status) != "completed";
    EXPECT_EQ(c->Messages.back().Role == "system", interrupted) << status;
    EXPECT_EQ(c->ProjectHash, anonymize::HashString("c1"));
  }
}

// No entries, or only a blank user bubble, gives no conversation. One user bubble is enough. It
// still lists "unknown" usage with count 0, and its times stay empty because the context holds
// none.
TEST(CursorConversation, NothingUsableIsNoConversation) {
  EXPECT_FALSE(buildConversation("c", {}, {}, {}, {}));
  EXPECT_FALSE(buildConversation("c", entries({R"({"type":1,"text":" "})"}), {}, {}, {}));
  auto only = buildConversation("c", entries({R"({"type":1,"text":"u"})"}), {}, {}, {});
  ASSERT_TRUE(only);
  EXPECT_EQ(json::Encode(ToJSON(only->UsageByModel)),
            R"({"unknown":{"input_tokens":0,"output_tokens":0,"count":0}})");
  EXPECT_EQ(only->RecordedAt, "");
  EXPECT_EQ(only->StartedAt, "");
}

// The upload listing learns its conversations from the composer rows and
// the first bubble of each that gives a message; it must name the same
// conversations, with the same composer times, as rebuilding every one.
TEST(CursorConversation, ListingNamesTheConversationsThatRebuild) {
  ScratchDir dir;
  const std::string path = dir.file("state.vscdb");
  {
    FixtureDB db(path);
    auto composer = [&](const std::string& id, const std::string& value) {
      db.kv("composerData:" + id, value);
    };
    const std::string dated = R"({"createdAt":1700000000000,"lastUpdatedAt":1700000900000})";
    // Usable: a user text, a tool step, a compaction, an assistant reply
    // after bubbles that give nothing.
    composer("user", dated);
    db.kv("bubbleId:user:1", R"({"type":1,"text":"hello"})");
    composer("tool", R"({"lastUpdatedAt":1700000000000})");
    db.kv("bubbleId:tool:1", R"({"type":2,"toolFormerData":{"name":"read_file"}})");
    composer("compaction", "{}");
    db.kv("bubbleId:compaction:1", R"({"type":2,"capabilityType":22})");
    composer("late", dated);
    // "late" makes the listing skip a blank reply, a non-string text, invalid JSON and a NULL
    // value before its fifth bubble gives a message.
    db.kv("bubbleId:late:1", R"({"type":2,"text":"  "})");
    db.kv("bubbleId:late:2", R"({"type":1,"text":5})");
    db.kv("bubbleId:late:3", "not json");
    db.kv("bubbleId:late:4", std::nullopt);
    db.kv("bubbleId:late:5", R"({"type":2,"text":"reply"})");
    // Not listed: nothing usable, no bubble, a composer that does not
    // decode, bubbles without a composer, another case of the key.
    composer("blank", dated);
    db.kv("bubbleId:blank:1", R"({"type":3,"text":""})");
    db.kv("bubbleId:blank:2", R"({"type":1,"toolFormerData":{"name":""}})");
    composer("none", dated);
    // A string createdAt makes the composer undecodable, so its good bubble lists nothing.
    composer("broken", R"({"createdAt":"soon"})");
    db.kv("bubbleId:broken:1", R"({"type":1,"text":"hi"})");
    db.kv("bubbleId:orphan:1", R"({"type":1,"text":"hi"})");
    // The key prefix must match with its exact case, so this composer stays unlisted.
    db.kv("ComposerData:upper", dated);
    db.kv("bubbleId:upper:1", R"({"type":1,"text":"hi"})");
    // Ids that begin another id, or hold a colon, or a LIKE wildcard.
    composer("us", dated);
    db.kv("bubbleId:us:1", R"({"type":3,"text":""})");
    composer("a:b", dated);
    // This bubble key also starts with "bubbleId:a:". The expected count shows it makes "a"
    // listed, while "a:b" itself is not.
    db.kv("bubbleId:a:b:1", R"({"type":1,"text":"hi"})");
    composer("a", dated);
    // These ids have no bubbles. With unescaped LIKE wildcards, "_" or "%" would match user's rows
    // and list them.
    composer("u_er", dated);
    composer("u%", dated);
  }
  // Rebuilding everything since time 0, with no project names, is the reference the listing must
  // equal.
  auto rebuilt = QueryConversationsSince(path, 0, {});
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  auto listed = ListConversations(path);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> want, got;
  for (const auto& c : *rebuilt) want.push_back(c.ConversationID + " " + c.RecordedAt);
  for (const auto& c : *listed) {
    // A listed conversation's time is its createdAt when positive, else its lastUpdatedAt. "tool"
    // shows the fallback: it has only lastUpdatedAt.
    got.push_back(c.ID + " " + formatEpochMs(c.CreatedAt > 0 ? c.CreatedAt : c.LastUpdatedAt));
  }
  EXPECT_EQ(got, want);
  // Both sides come sorted by id, so "a" comes first and index 2 is "late", whose dated
  // lastUpdatedAt is checked.
  EXPECT_EQ(want.size(), 5u);  // a, compaction, late, tool, user
  EXPECT_EQ(listed->at(0).ID, "a");
  EXPECT_EQ(listed->at(2).LastUpdatedAt, 1700000900000);
}

// Compaction bubbles take, in order, the summaries of the blobs referenced in the composer's
// conversationState. A blob whose text lacks the summary marker gives empty content.
TEST(CursorConversation, CompactionSummariesFollowTheirPlaceInTheState) {
  ScratchDir dir;
  const std::string path = dir.file("state.vscdb");
  // State: references to blob bb… then aa… then cc… (32-byte fields).
  auto ref = [](char c) {
    return std::string("\x0a\x20", 2) + std::string(32, static_cast<char>(c == 'a'   ? 0xaa
                                                                          : c == 'b' ? 0xbb
                                                                                     : 0xcc));
  };
  const std::string stateBytes = ref('b') + ref('a') + ref('c');
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string state;
  // Standard base64 maps three bytes to four characters, with '=' padding when the last group is
  // short. Three references make 102 bytes, which divide evenly, so no padding appears.
  for (std::size_t i = 0; i < stateBytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(stateBytes[i]) << 16;
    if (i + 1 < stateBytes.size()) v |= static_cast<unsigned char>(stateBytes[i + 1]) << 8;
    if (i + 2 < stateBytes.size()) v |= static_cast<unsigned char>(stateBytes[i + 2]);
    state += b64[(v >> 18) & 63];
    state += b64[(v >> 12) & 63];
    state += i + 1 < stateBytes.size() ? b64[(v >> 6) & 63] : '=';
    state += i + 2 < stateBytes.size() ? b64[v & 63] : '=';
  }
  // 9000 characters past the marker force a cut. The summary keeps its first 4000 and last 4000
  // characters around an ellipsis.
  const std::string longBody = "[Previous conversation summary]" + std::string(9000, 'z');
  {
    FixtureDB db(path);
    db.kv("composerData:c", R"({"conversationState":"~)" + state + R"("})");
    db.kv(
        "agentKv:blob:" + std::string(64, 'a'),
        R"({"content":[{"type":"text","text":"[Previous conversation summary] one"},{"type":"image","text":"no"},{"type":"text","text":" more"}]})");
    db.kv("agentKv:blob:" + std::string(64, 'b'), R"({"content":")" + longBody + R"("})");
    db.kv("agentKv:blob:" + std::string(64, 'c'), R"({"content":"not a summary"})");
    db.kv("bubbleId:c:1", R"({"bubbleId":"1","type":1,"text":"start"})");
    db.kv("bubbleId:c:2", R"({"bubbleId":"2","type":2,"capabilityType":22})");
    db.kv("bubbleId:c:3", R"({"bubbleId":"3","type":2,"capabilityType":22})");
    db.kv("bubbleId:c:4", R"({"bubbleId":"4","type":2,"capabilityType":22})");
  }
  // The outer result fails on a read error. The inner optional must also be set, meaning the
  // conversation gave something.
  auto conv = QueryConversation(path, "c", {});
  ASSERT_TRUE(conv && *conv) << (conv ? "none" : conv.error().message());
  const auto& m = (*conv)->Messages;
  ASSERT_EQ(m.size(), 4u);
  // h2's summary first (its reference comes first), cut to 4000 + "…" + 4000.
  EXPECT_EQ(m[1].Content,
            longBody.substr(0, 4000) + "\u2026" + longBody.substr(longBody.size() - 4000));
  EXPECT_EQ(m[2].Content, "[Previous conversation summary] one more");
  // The third compaction points at the "c" blob, which lacks the summary marker, so its content
  // stays empty.
  EXPECT_EQ(m[3].Content, "");
}

TEST(CursorConversation, Merging) {
  ParsedConversation a;
  a.ConversationID = "a";
  a.ModelName = "ma";
  a.Title = "primary title";
  ParsedConversation b;
  b.ConversationID = "b";
  b.RecordedAt = "r";
  b.ModelName = "mb";
  b.ProjectHash = "h";
  b.ProjectName = "p";
  b.Messages.emplace_back().Role = "user";
  b.UsageByModel["unknown"] = {};
  b.MessageCount = 1;
  b.StartedAt = "s";
  b.EndedAt = "e";
  // a has no messages, so b's messages, count, start time and usage are taken. a keeps its id and
  // model, and fields a leaves empty, such as RecordedAt and ProjectName, come from b.
  auto m = MergeConversations(a, b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ConversationID, "a");
  EXPECT_EQ(m->ModelName, "ma");
  EXPECT_EQ(m->RecordedAt, "r");
  EXPECT_EQ(m->ProjectName, "p");
  EXPECT_EQ(m->Messages.size(), 1u);
  EXPECT_EQ(m->MessageCount, 1);
  EXPECT_EQ(m->Title, "");  // the secondary's messages come with its (empty) title
  EXPECT_EQ(m->StartedAt, "s");
  EXPECT_EQ(m->UsageByModel.size(), 1u);
  // A missing primary yields the secondary, and two missing give nothing.
  EXPECT_EQ(MergeConversations(std::nullopt, b)->ConversationID, "b");
  EXPECT_FALSE(MergeConversations(std::nullopt, std::nullopt));
}

// The real store: two conversations rebuild, in the "vite" workspace.
TEST(CursorConversation, RealStore) {
  const std::string root = std::string(WYRL_CORPUS_DIR) + "/agents/cursor/aleksey0x-cursorsync";
  WYRL_REQUIRE_PREREQUISITE(std::filesystem::exists(root + "/globalStorage/state.vscdb"), root);
  // The workspace maps supply conversation names to the query, and paths checked below.
  const WorkspaceMaps maps = BuildWorkspaceMaps(root);
  auto all = QueryConversationsSince(root + "/globalStorage/state.vscdb", 0, maps.Names);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  const ParsedConversation& aborted = (*all)[0];
  EXPECT_TRUE(aborted.ConversationID.starts_with("22b57e58"));
  // 47 messages, the last being the system message added for the aborted status.
  EXPECT_EQ(aborted.MessageCount, 47);
  EXPECT_EQ(aborted.Messages.back().Role, "system");
  EXPECT_EQ(aborted.ProjectName, "vite");
  const ParsedConversation& done = (*all)[1];
  EXPECT_TRUE(done.ConversationID.starts_with("6b4c3d09"));
  // 54 messages from the bubbles whose tool parameters are text, and one
  // from the bubble that stores them as an object.
  EXPECT_EQ(done.MessageCount, 55);
  EXPECT_EQ(done.ProjectName, "vite");
  EXPECT_EQ(maps.Paths.at(done.ConversationID), "/c:/Users/atarax/Desktop/vite");
  auto listed = ListConversations(root + "/globalStorage/state.vscdb");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  // Listing and rebuilding return the same two ids in the same order.
  EXPECT_EQ((*listed)[0].ID, aborted.ConversationID);
  EXPECT_EQ((*listed)[1].ID, done.ConversationID);
}

}  // namespace
}  // namespace wyrl::cursor
