/*
 * Tests for the readers of the editor's SQLite state store. `QueryConversationsSince` and
 * `QueryConversation` open a store by path. `openDB` gives a handle that `loadComposerData`,
 * `loadComposer`, `loadConversationBubbles` and `eachKeyWithPrefix` read rows through. Pure
 * helpers decode bubble and composer JSON, split row keys, order bubbles, map workspace folders to
 * conversations, filter composers around an install time and walk protocol-buffers blobs for
 * 32-byte references. Each test builds its own scratch directory, so no state is shared between
 * tests.
 */
#include "agents/cursor/db.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agents/cursor/conversation.hpp"
#include "agents/cursor/sources_fixtures.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

using testing::FixtureDB;
using wyrl::testing::ScratchDir;

// Builds bubble JSON by plain concatenation with no escaping, so `id` and `text` must hold no
// quote or backslash.
std::string bubble(const std::string& id, int type, const std::string& text) {
  return R"({"bubbleId":")" + id + R"(","type":)" + std::to_string(type) + R"(,"text":")" + text +
         R"("})";
}

// The editor may crash (or still be running) with part of its data only in
// the write-ahead log. A reader must see that data, and must leave both the
// database and the log exactly as they were.
TEST(CursorDB, ReadsALeftOverWriteAheadLogWithoutTouchingAnyFile) {
  ScratchDir dir;
  const std::string live = dir.file("live.vscdb");
  // The writer stays open until the test ends, so closing it never checkpoints or removes the live
  // log before it is copied.
  FixtureDB writer(live);
  writer.exec("PRAGMA journal_mode=WAL");
  // With automatic checkpoints off, the rows written below stay in the -wal file and never reach
  // the main database file.
  writer.exec("PRAGMA wal_autocheckpoint=0");
  writer.kv("composerData:c1",
            R"({"createdAt":1735689600000,"fullConversationHeadersOnly":[{"bubbleId":"b1"}]})");
  writer.kv("bubbleId:c1:b1", bubble("b1", 1, "only in the log"));
  // A copy taken while the writer is open: the rows live in the -wal file.
  std::filesystem::create_directory(dir.file("copy"));
  const std::string db = dir.file("copy/state.vscdb");
  // Only the main file and its log are copied, so the reader meets a log that no open connection
  // belongs to.
  std::filesystem::copy_file(live, db);
  std::filesystem::copy_file(live + "-wal", db + "-wal");
  const std::string mainBefore = wyrl::testing::readFile(db);
  const std::string walBefore = wyrl::testing::readFile(db + "-wal");
  // An empty log here would mean the rows had gone into the main file and the test would prove
  // nothing about reading the log.
  ASSERT_FALSE(walBefore.empty());

  auto all = QueryConversationsSince(db, 0, {});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Messages.at(0).Content, "only in the log");
  auto one = QueryConversation(db, "c1", {});
  ASSERT_TRUE(one && *one);

  // Both files are compared byte for byte after both queries: an ordinary SQLite connection that
  // closes last checkpoints the log into the main file and deletes it, which would change both.
  EXPECT_EQ(wyrl::testing::readFile(db), mainBefore);
  EXPECT_EQ(wyrl::testing::readFile(db + "-wal"), walBefore);
}

TEST(CursorDB, MissingStoreAndStoreOfAnotherFormat) {
  ScratchDir dir;
  auto missing = QueryConversationsSince(dir.file("nope.vscdb"), 0, {});
  ASSERT_FALSE(missing);
  // The error text starts with a fixed prefix followed by the path.
  EXPECT_TRUE(missing.error().message().starts_with("cursor db not found: "))
      << missing.error().message();

  // A global store without the key/value table yields nothing, no error.
  const std::string other = dir.file("other.vscdb");
  {
    // The fixture sits in its own block so the store is closed before it is queried.
    FixtureDB db(other);
    db.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  }
  auto none = QueryConversationsSince(other, 0, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto one = QueryConversation(other, "c1", {});
  ASSERT_TRUE(one) << one.error().message();
  // An unknown conversation comes back as success holding an empty result, not as an error.
  EXPECT_FALSE(*one);
}

// NULL values, wrong types and non-JSON skip their row only; the other rows
// of the same load still count.
TEST(CursorDB, RowsThatDoNotDecodeAreSkippedAlone) {
  ScratchDir dir;
  const std::string path = dir.file("state.vscdb");
  {
    FixtureDB db(path);
    // One decodable row next to one row per failure: NULL value, fractional createdAt, non-JSON, a
    // JSON array, and a status that is not a string.
    db.kv("composerData:good", R"({"createdAt":5,"status":"done"})");
    db.kv("composerData:null", std::nullopt);
    db.kv("composerData:frac", R"({"createdAt":1.5})");
    db.kv("composerData:text", "not json");
    db.kv("composerData:list", "[1]");
    db.kv("composerData:status", R"({"status":7})");
  }
  auto db = openDB(path);
  ASSERT_TRUE(db) << db.error().message();
  auto all = loadComposerData(*db);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("good").Status, "done");
  // "missing" has no row at all; undecodable and absent composers alike come back as a default
  // composer with zero CreatedAt and empty Status, not as an error.
  for (const char* id : {"null", "frac", "text", "missing"}) {
    auto c = loadComposer(*db, id);
    ASSERT_TRUE(c) << id;
    EXPECT_EQ(c->CreatedAt, 0) << id;
    EXPECT_TRUE(c->Status.empty()) << id;
  }
}

TEST(CursorDB, BubbleDecoding) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    std::string params;
  };
  // `ok` says whether decodeBubble succeeds; `params` is the text the tool parameters must end up
  // as. Parameters given as a JSON string and as an object both become the same compact JSON text,
  // so the spaces around ':' in the object case are gone.
  const std::vector<Case> cases = {
      {"params as text", R"({"toolFormerData":{"name":"t","params":"{\"a\":1}"}})", true,
       R"({"a":1})"},
      {"params as an object", R"({"toolFormerData":{"name":"t","params":{"a" : 1}}})", true,
       R"({"a":1})"},
      {"null tool data", R"({"toolFormerData":null,"text":"x"})", true, ""},
      {"params a number", R"({"toolFormerData":{"name":"t","params":3}})", false, ""},
      {"type as text", R"({"type":"1"})", false, ""},
      {"fractional type", R"({"type":1.5})", false, ""},
      {"createdAt a number", R"({"createdAt":17})", false, ""},
      {"not json", "{", false, ""},
  };
  for (const Case& c : cases) {
    auto b = decodeBubble(c.value);
    ASSERT_EQ(b.has_value(), c.ok) << c.name;
    // Parameters are only compared when tool data exists; the null tool data case decodes with no
    // ToolFormerData.
    if (b && b->ToolFormerData) {
      EXPECT_EQ(b->ToolFormerData->Params, c.params) << c.name;
    }
  }
}

// IDs reach LIKE patterns: wildcards in them, and the letter case LIKE
// ignores, must not pull in another conversation's rows.
TEST(CursorDB, ConversationBubblesAreThatConversationsOnly) {
  ScratchDir dir;
  const std::string path = dir.file("state.vscdb");
  {
    FixtureDB db(path);
    // Each decoy differs from a real id in one way that LIKE alone would accept: '_' matches any
    // one character ("a_c" vs "abc"), ASCII case is ignored ("A_C"), and '%' matches any run ("a%"
    // vs "a%x").
    db.kv("bubbleId:a_c:1", bubble("1", 1, "mine"));
    db.kv("bubbleId:abc:2", bubble("2", 1, "underscore would match"));
    db.kv("bubbleId:A_C:3", bubble("3", 1, "other case"));
    db.kv("bubbleId:a%:4", bubble("4", 1, "percent"));
    db.kv("bubbleId:a%x:5", bubble("5", 1, "percent would match"));
  }
  auto db = openDB(path);
  ASSERT_TRUE(db);
  for (auto [id, want] :
       std::vector<std::pair<std::string, std::string>>{{"a_c", "mine"}, {"a%", "percent"}}) {
    // Each query must return exactly the one row whose key holds the id verbatim.
    auto rows = loadConversationBubbles(*db, id);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u) << id;
    EXPECT_EQ((*rows)[0].Data.Text, want);
  }
}

TEST(CursorDB, BubbleOrderFollowsTheHeaderListThenKeys) {
  // The header list names x, then y, then x again; the repeat must not move x from its first
  // position.
  CursorComposer c = *decodeComposer(
      R"({"fullConversationHeadersOnly":[{"bubbleId":"x"},{"bubbleId":"y"},{"bubbleId":"x"}]})");
  std::vector<CursorBubbleEntry> entries;
  for (auto [key, id] : std::vector<std::pair<std::string, std::string>>{
           {"k4", "unlisted-b"}, {"k1", "y"}, {"k3", "unlisted-a"}, {"k9", "x"}}) {
    entries.push_back(*parseBubbleRow(key, bubble(id, 1, "t"), c));
  }
  // Listed bubbles take the index of their first header entry as SortOrder (x gets 0, y gets 1);
  // unlisted ones get kUnlistedSortOrder and fall back to key order, so k3 precedes k4.
  sortBubbleEntries(entries);
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k9", "k1", "k3", "k4"}));
  EXPECT_EQ(entries[0].SortOrder, 0);
  EXPECT_EQ(entries[2].SortOrder, kUnlistedSortOrder);
}

TEST(CursorDB, BubbleKeys) {
  // The conversation id is the segment between "bubbleId:" and the next ':'; the bubble id is
  // everything after the second colon, colons included, and is taken even when the key has another
  // prefix.
  EXPECT_EQ(extractConversationID("bubbleId:c:b:extra"), "c");
  EXPECT_EQ(bubbleIDFromKey("bubbleId:c:b:extra"), "b:extra");
  EXPECT_EQ(extractConversationID("other:c:b"), "");
  EXPECT_EQ(bubbleIDFromKey("other:c:b"), "b");
  // A key with no second colon yields no conversation id.
  EXPECT_EQ(extractConversationID("bubbleId:c"), "");
}

TEST(CursorDB, WorkspaceMaps) {
  ScratchDir dir;
  // Each workspace directory gets a workspace.json naming its folder URI and a state.vscdb whose
  // ItemTable row lists the composers opened there.
  auto workspace = [&](const std::string& name, const std::string& folder, const std::string& ids) {
    dir.write("workspaceStorage/" + name + "/workspace.json", R"({"folder":")" + folder + R"("})");
    FixtureDB db(dir.file("workspaceStorage/" + name + "/state.vscdb"));
    db.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    db.run("INSERT INTO ItemTable (key, value) VALUES (?, ?)",
           {"composer.composerData", R"({"allComposers":[)" + ids + "]}"});
  };
  workspace("a", "file:///home/u/first", R"({"composerId":"c1"},{"composerId":"c2"})");
  // c2 is listed in both workspaces and must end up with b's folder; the empty composer id must
  // add no entry.
  workspace("b", "file:///c%3A/src/app", R"({"composerId":"c2"},{"composerId":""})");
  // A workspace with an empty folder contributes nothing, so c3 is absent from both maps.
  workspace("c", "", R"({"composerId":"c3"})");
  // A plain file among the workspace directories must be passed over without error.
  dir.write("workspaceStorage/plain-file", "x");

  const WorkspaceMaps maps = BuildWorkspaceMaps(dir.path());
  // Names take the last path segment; Paths are percent-decoded, so "%3A" becomes ':' in
  // "/c:/src/app".
  EXPECT_EQ(maps.Names, (WorkspaceMap{{"c1", "first"}, {"c2", "app"}}));
  EXPECT_EQ(maps.Paths, (WorkspaceMap{{"c1", "/home/u/first"}, {"c2", "/c:/src/app"}}));
  // A workspace root that does not exist gives empty maps rather than a failure.
  EXPECT_TRUE(BuildWorkspaceMaps(dir.file("none")).Names.empty());
}

TEST(CursorDB, FolderAndWorkspaceURIs) {
  struct Case {
    std::string uri, folderPath, workspacePath, project;
  };
  // The folder path is percent-decoded, while the workspace path and project name keep escapes. An
  // invalid escape such as "%zz" is kept as it stands. The padded URI loses its surrounding spaces
  // and trailing slashes.
  const std::vector<Case> cases = {
      {"file:///home/u/proj", "/home/u/proj", "/home/u/proj", "proj"},
      {"file:///c%3A/src/my%20app", "/c:/src/my app", "/c%3A/src/my%20app", "my%20app"},
      {"file:///bad%zzname", "/bad%zzname", "/bad%zzname", "bad%zzname"},
      {" file:///trail/// ", "", "/trail", "trail"},
      {"plain", "plain", "plain", "plain"},
  };
  for (const Case& c : cases) {
    // An empty expected folder path marks a case whose folderURIToPath result is not checked.
    if (!c.folderPath.empty()) {
      EXPECT_EQ(folderURIToPath(c.uri), c.folderPath) << c.uri;
    }
    EXPECT_EQ(workspacePathFromURI(c.uri), c.workspacePath) << c.uri;
    EXPECT_EQ(workspaceProjectName(c.uri), c.project) << c.uri;
  }
}

// A conversation's rows are read as a range of the key index; the range
// must give exactly the rows of the form it replaces (LIKE with the
// wildcards escaped, then a case-sensitive prefix check), whatever the ids
// hold: wildcards, the escape character, other case, bytes above ASCII, ids
// that begin another id, the character right after ':'.
TEST(CursorDB, KeyRangeGivesTheRowsOfThePrefixPattern) {
  ScratchDir dir;
  const std::string path = dir.file("state.vscdb");
  // Ids chosen to trip a prefix range: LIKE wildcards, the escape character, other case, a UTF-8
  // letter, a 0xFF byte, an id that starts another ("a" and "ab"), one containing ':' and the
  // empty id.
  const std::vector<std::string> ids = {
      "a", "ab", "A", "a%", "a_", "a\\", "%", "_", "a:b", "\xc3\xa9", "\xff", "",
  };
  {
    FixtureDB db(path);
    for (const auto& id : ids) {
      for (const char* family : {"bubbleId:", "checkpointId:"}) {
        // ":1" and the trailing ":" fall inside the id's prefix. The key without a second colon
        // falls outside it. ";x" uses ';', the byte right after ':', so it is the first key past
        // the prefix's upper bound.
        db.kv(family + id + ":1", "v-" + id);
        db.kv(family + id + ":", "empty bubble id");
        db.kv(family + id, "no second colon");
        db.kv(family + id + ";x", "just past the range");
      }
      db.kv("composerData:" + id, "{}");
    }
    // Keys that differ only in case, or that name a family with no id at all, must only appear
    // under the bare prefixes "b" and "".
    for (const char* k : {"BUBBLEID:a:1", "bubbleid:a:2", "bubbleId:a:\xff", "CheckpointId:a:1",
                          "ComposerData:a", "composerData", "bubbleId"}) {
      db.kv(k, "other case or no id");
    }
    // The key is stored as a BLOB rather than TEXT, and both query forms must return it alike.
    db.run("INSERT INTO cursorDiskKV (key, value) VALUES (CAST(? AS BLOB), ?)",
           {std::string("bubbleId:a:blob"), std::string("a key stored as a blob")});
  }
  auto db = openDB(path);
  ASSERT_TRUE(db) << db.error().message();
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Makes a row callback that appends key and value, with "<null>" for a NULL column; it captures
  // the vector by reference, so the vector must outlive the query.
  auto collect = [](Rows& into) {
    return [&into](const Row& row) -> Status {
      into.emplace_back(row.bytes(0).value_or("<null>"), row.bytes(1).value_or("<null>"));
      return {};
    };
  };
  std::vector<std::string> prefixes = {"bubbleId:", "checkpointId:", "composerData:", "b", ""};
  for (const auto& id : ids) {
    prefixes.push_back("bubbleId:" + id + ":");
    prefixes.push_back("checkpointId:" + id + ":");
  }
  for (const auto& prefix : prefixes) {
    Rows like, range;
    // The reference result: LIKE with the wildcards escaped, in key order.
    ASSERT_TRUE(
        db->each("SELECT key, value FROM cursorDiskKV WHERE key LIKE ? ESCAPE '\\' "
                 "ORDER BY key",
                 {likePrefixPattern(prefix)}, collect(like), "q", "i"));
    // LIKE ignores ASCII case, so this case-sensitive check removes the other-case keys it let
    // through.
    std::erase_if(like, [&](const auto& r) { return !r.first.starts_with(prefix); });
    ASSERT_TRUE(eachKeyWithPrefix(*db, prefix, collect(range), "q", "i"));
    EXPECT_EQ(range, like) << prefix;
    // Every prefix longer than two bytes has planted rows, so an empty range cannot pass merely by
    // agreeing with an empty LIKE result.
    if (prefix.size() > 2) {
      EXPECT_FALSE(range.empty()) << prefix;
    }
  }

  // The upper bound of a prefix that ends in 0xFF bytes, and of one that is
  // nothing but them.
  for (const auto& [prefix, upper] : std::vector<std::pair<std::string, std::string>>{
           {"bubbleId:a:", "bubbleId:a;"}, {"a\xff\xff", "b"}, {"\xff", ""}, {"", ""}}) {
    EXPECT_EQ(prefixUpperBound(prefix), upper) << prefix;
  }
}

TEST(CursorDB, InstallBoundaryPutsEachComposerInOnePass) {
  ComposerMap all;
  // With a boundary of 1000, a creation time of 999'000 falls before it and 1'000'000 does not, so
  // the boundary meets the millisecond stamps at 1'000'000.
  all["before"].CreatedAt = 999'000;
  all["at"].CreatedAt = 1'000'000;
  all["updated-only"].LastUpdatedAt = 2'000'000;
  all["continued"].CreatedAt = 999'000;
  // Created before the boundary but updated after it, this composer belongs only to the later
  // pass.
  all["continued"].LastUpdatedAt = 1'000'500;
  all["undated"];
  auto keys = [](const ComposerMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(filterComposersByInstallBoundary(all, 1000, true)),
            (std::vector<std::string>{"before"}));
  EXPECT_EQ(keys(filterComposersByInstallBoundary(all, 1000, false)),
            (std::vector<std::string>{"at", "continued", "undated", "updated-only"}));
  // A zero boundary puts every composer in the earlier pass.
  EXPECT_EQ(filterComposersByInstallBoundary(all, 0, true).size(), all.size());
}

// Protocol-buffers helpers: a length-delimited field, nested `depth` times
// around a 32-byte payload.
std::string field(const std::string& payload) {
  // Writes the tag byte of a length-delimited field, then the length as a base-128 varint, low
  // seven bits first with the high bit set on all but the last byte. A 32-byte payload needs one
  // length byte (34 bytes in all); a 200-byte payload gets 0xC8 0x01.
  std::string out = "\x0a";
  std::size_t n = payload.size();
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return out + payload;
}
// Each extra wrap adds a tag and a length: a 32-byte payload at depth 2 grows from 34 to 36 to 38
// bytes.
std::string nested(const std::string& payload, int depth) {
  std::string out = field(payload);
  for (int i = 0; i < depth; ++i) out = field(out);
  return out;
}

TEST(CursorDB, ConversationStateBlobReferences) {
  const std::string a(32, '\x01');
  const std::string b(32, '\xab');
  // Lower-case hex, two characters per byte: the form in which the walk reports a 32-byte
  // reference.
  auto hexOf = [](const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
      h += d[c >> 4];
      h += d[c & 15];
    }
    return h;
  };
  // A varint field, a fixed64 field, then references (one twice).
  const std::string msg = std::string("\x08\x96\x01\x11", 4) + std::string(8, '\0') + field(b) +
                          field(a) + nested(a, 2);
  std::vector<std::string> hashes;
  std::set<std::string> seen;
  // References are collected in first-seen order and deduplicated through `seen`, so a's second
  // occurrence, two levels deep, adds nothing.
  appendProtoBlobHashes(hashes, seen, msg, 0);
  EXPECT_EQ(hashes, (std::vector<std::string>{hexOf(b), hexOf(a)}));

  // A varint whose tenth byte overflows 64 bits ends the walk, as a
  // truncated one does: what follows it is not read as fields.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"overflowing", std::string(9, '\xff') + "\x02"},
           {"truncated", std::string(3, '\xff')}}) {
    std::vector<std::string> h;
    std::set<std::string> s;
    // Both calls share `h` and `s`: b, already seen in the first call, is not added again, and a
    // in the second call lies past the bad varint, so only b remains.
    appendProtoBlobHashes(h, s, field(b) + "\x08" + value, 0);
    appendProtoBlobHashes(h, s, field(b) + "\x08" + value + field(a), 0);
    EXPECT_EQ(h, std::vector<std::string>{hexOf(b)}) << name;
  }
  // The largest varint still reads: the walk goes on past it.
  {
    std::vector<std::string> h;
    std::set<std::string> s;
    // Nine 0xFF bytes and a final 0x01 make the largest value that fits in 64 bits.
    appendProtoBlobHashes(h, s, "\x08" + std::string(9, '\xff') + "\x01" + field(a), 0);
    EXPECT_EQ(h, std::vector<std::string>{hexOf(a)});
  }

  // The top level is depth 0: a reference inside depth 16 is found, 17 not.
  for (auto [depth, found] : std::vector<std::pair<int, bool>>{{16, true}, {17, false}}) {
    std::vector<std::string> h;
    std::set<std::string> s;
    // nested(a, depth) wraps the reference field in `depth` further fields, so the reference
    // itself sits at that depth.
    appendProtoBlobHashes(h, s, nested(a, depth), 0);
    EXPECT_EQ(h.size() == 1, found) << depth;
  }

  // "~" and missing padding are accepted.
  const std::string bytes = field(a);  // 34 bytes: padded base64 ends in "=="
  const std::string b64 = "CiABAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==";
  ASSERT_EQ(decodeCursorConversationState(b64), bytes);
  // A leading "~" is skipped before decoding.
  EXPECT_EQ(decodeCursorConversationState("~" + b64), bytes);
  EXPECT_EQ(decodeCursorConversationState(b64.substr(0, b64.size() - 2)), bytes);
  // Characters outside the base64 alphabet give an empty result.
  EXPECT_FALSE(decodeCursorConversationState("!!"));
}

}  // namespace
}  // namespace wyrl::cursor
