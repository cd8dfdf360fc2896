#include "agents/cursor/candidates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "agents/cursor/sources_fixtures.hpp"
#include "internal/crypto/crypto.hpp"
#include "support/prerequisite.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

using cursor::testing::agentStoreMeta;
using cursor::testing::FixtureDB;
using cursor::testing::mtimeOf;
using cursor::testing::setMtime;
using cursor::testing::writeAgentStore;

// Conversation ids of the fixtures (transcript names need the uuid shape).
const std::string kT = "11111111-0000-4000-8000-000000000001";  // transcript + two store copies
const std::string kS = "22222222-0000-4000-8000-000000000002";  // store copies only
const std::string kE = "33333333-0000-4000-8000-000000000003";  // one empty store copy
const std::string kV = "44444444-0000-4000-8000-000000000004";  // global database only
const std::string kN = "55555555-0000-4000-8000-000000000005";  // global database, no usable bubble
const std::string kW = "66666666-0000-4000-8000-000000000006";  // global database, second workspace

const std::string kUserLine =
    R"({"role":"user","message":{"content":[{"type":"text","text":"hi"}]}})"
    "\n";
const std::vector<std::string> kStoreMessages = {R"({"role":"user","content":"hello"})"};

// A scratch HOME-like layout: Cursor's directories and the data directory.
struct Layout {
  wyrl::testing::ScratchDir dir;
  wyrl::testing::ScopedEnv data{"WYRL_WYRLHAVEN_DIR", dir.file("data")};
  types::Config cfg;

  Layout() {
    cfg.CursorConfigDir = dir.file("cfg");
    cfg.CursorDBPath = dir.file("cfg/globalStorage/state.vscdb");
    cfg.CursorProjectsDir = dir.file("projects");
    cfg.CursorChatsDir = dir.file("chats");
    std::filesystem::create_directories(dir.file("cfg/globalStorage"));
  }
  std::string transcript(const std::string& project, const std::string& id,
                         const std::string& workspace) {
    dir.write("projects/" + project + "/worker.log", "x workspacePath=" + workspace + "\n");
    return dir.write("projects/" + project + "/agent-transcripts/s/" + id + ".jsonl", kUserLine);
  }
  std::string store(const std::string& copy, const std::string& id, const std::string& workspace) {
    const std::string path = dir.file("chats/" + copy + "/" + id + "/store.db");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeAgentStore(path, agentStoreMeta(id, 1700000000000), kStoreMessages, "file://" + workspace);
    return path;
  }
  // A usable composer (one user bubble) in the global database.
  void composer(const std::string& id, int64_t createdAt, bool usable = true,
                int64_t lastUpdatedAt = 0) {
    FixtureDB db(cfg.CursorDBPath);
    db.kv("composerData:" + id, R"({"createdAt":)" + std::to_string(createdAt) +
                                    R"(,"lastUpdatedAt":)" + std::to_string(lastUpdatedAt) +
                                    R"(,"fullConversationHeadersOnly":[{"bubbleId":"b1"}]})");
    if (usable)
      db.kv("bubbleId:" + id + ":b1", R"({"bubbleId":"b1","type":1,"text":"hello there"})");
  }
  // A workspace that lists the composers under a folder.
  void workspace(const std::string& name, const std::string& folder,
                 const std::vector<std::string>& ids) {
    dir.write("cfg/workspaceStorage/" + name + "/workspace.json",
              R"({"folder":"file://)" + folder + R"("})");
    FixtureDB db(dir.file("cfg/workspaceStorage/" + name + "/state.vscdb"));
    db.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    std::string all;
    for (const auto& id : ids)
      all += std::string(all.empty() ? "" : ",") + R"({"composerId":")" + id + R"("})";
    db.run("INSERT INTO ItemTable VALUES ('composer.composerData', ?)",
           {R"({"allComposers":[)" + all + "]}"});
  }
  std::string marker(const std::string& id) const {
    return dir.file("data/cursor/vscdb-only/" + id + ".vscdb");
  }
};

TEST(CursorCandidates, OneFilePerConversation) {
  Layout l;
  const std::string t = l.transcript("home-me-app", kT, "/home/me/app");
  l.store("a", kT, "/home/me/app");
  l.store("b", kT, "/home/me/app");
  l.dir.write("chats/a/" + kS + "/store.db", "");  // empty: passed over
  const std::string s = l.store("b", kS, "/home/me/app");
  l.dir.write("chats/a/" + kE + "/store.db", "");
  // The older transcript layout is not read.
  l.dir.write("projects/old/agent-transcripts/" + kN + ".json", "[{\"role\":\"user\"}]");
  l.dir.write("projects/old/agent-transcripts/" + kN + ".txt", "user: hi");
  // A link among the transcripts could lead anywhere: never a candidate.
  std::filesystem::create_symlink(
      l.dir.write("outside/private.jsonl", kUserLine),
      l.dir.file("projects/home-me-app/agent-transcripts/s/" + kW + ".jsonl"));
  for (const auto& id : {kT, kS, kE, kV}) l.composer(id, 1700000000123);
  l.composer(kN, 1700000000000, /*usable=*/false);

  auto got = ListRawUploadFiles(l.cfg);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<std::string> want = {s, l.marker(kV), t};
  EXPECT_EQ(*got, want);

  // Only the conversation known to the global database alone has a marker:
  // empty, 0644, dated at the composer's last update (here its creation).
  for (const auto& id : {kT, kS, kE, kN}) EXPECT_FALSE(std::filesystem::exists(l.marker(id))) << id;
  struct stat st;
  ASSERT_EQ(::stat(l.marker(kV).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);

  // A later listing reuses the marker, dated again at the conversation's
  // last update whenever it differs: a conversation continued after the
  // install sorts as a sync candidate, like a transcript written to after it.
  for (const auto& [touched, lastUpdate, dated] :
       std::vector<std::tuple<int64_t, int64_t, int64_t>>{
           {1700000500, 0, 1700000000},
           {1700000000, 1700009000456, 1700009000},
       }) {
    setMtime(l.marker(kV), touched);
    if (lastUpdate != 0) l.composer(kV, 1700000000123, true, lastUpdate);
    auto again = ListRawUploadFiles(l.cfg);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, want);
    EXPECT_EQ(mtimeOf(l.marker(kV)), dated) << touched << " " << lastUpdate;
  }
}

TEST(CursorCandidates, DirectoryFilterDecidesPerConversation) {
  Layout l;
  l.cfg.DirectoryAllowlist = {"/home/me/ok"};
  // A denied transcript hides its conversation from the other stores.
  l.transcript("denied", kT, "/home/me/secret");
  l.store("a", kT, "/home/me/ok");
  l.composer(kT, 1700000000000);
  // Two copies: allowed, then denied: the conversation is denied.
  l.store("a", kS, "/home/me/ok");
  l.store("b", kS, "/home/me/secret");
  // An allowed copy.
  const std::string e = l.store("b", kE, "/home/me/ok/sub");
  // Global-only conversations: listed only through an allowed workspace.
  l.composer(kV, 1700000000000);
  l.composer(kW, 1700000000000);
  l.composer("77777777-0000-4000-8000-000000000007", 1700000000000);
  l.workspace("w1", "/home/me/ok", {kV});
  l.workspace("w2", "/home/me/secret", {kW});

  auto got = ListRawUploadFiles(l.cfg);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{e, l.marker(kV)}));
  for (const auto& id : {kT, kS, kW}) EXPECT_FALSE(std::filesystem::exists(l.marker(id))) << id;

  // A transcript whose project has no worker log is skipped under a filter.
  std::filesystem::remove(l.dir.file("projects/denied/worker.log"));
  auto without = ListRawUploadFiles(l.cfg);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(*without, (std::vector<std::string>{e, l.marker(kV)}));
}

TEST(CursorCandidates, StoresThatCannotBeReadListNoMarkers) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> setup;
  } cases[] = {
      {"missing database", [](Layout&) {}},
      {"not a database",
       [](Layout& l) { l.dir.write("cfg/globalStorage/state.vscdb", "junk bytes, not sqlite"); }},
      {"no conversation table",
       [](Layout& l) {
         FixtureDB(l.cfg.CursorDBPath).exec("CREATE TABLE ItemTable (key TEXT, value BLOB)");
       }},
      {"NULL values",
       [](Layout& l) {
         FixtureDB db(l.cfg.CursorDBPath);
         db.kv("composerData:" + kV, std::nullopt);
         db.kv("bubbleId:" + kV + ":b1", std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    Layout l;
    c.setup(l);
    const std::string t = l.transcript("p", kT, "/w");
    auto got = ListRawUploadFiles(l.cfg);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, std::vector<std::string>{t}) << c.name;
    EXPECT_FALSE(std::filesystem::exists(l.dir.file("data/cursor/vscdb-only/" + kV + ".vscdb")))
        << c.name;
  }
}

TEST(CursorCandidates, OlderTranscriptLayoutOfTheCorpusListsNothing) {
  const std::string projects =
      std::string(WYRL_CORPUS_DIR) + "/agents/cursor/zunattang-taptosync/cursor/projects";
  WYRL_REQUIRE_PREREQUISITE(std::filesystem::exists(projects), projects);
  wyrl::testing::ScratchDir dir;
  wyrl::testing::ScopedEnv data("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  types::Config cfg;
  cfg.CursorProjectsDir = projects;
  auto got = ListRawUploadFiles(cfg);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(CursorCandidates, MarkersStayInsideTheirDirectory) {
  wyrl::testing::ScratchDir dir;
  const std::string markers = dir.file("m");
  for (const char* id : {"../escape", "a/b", "..", ".", ""}) {
    EXPECT_FALSE(ensureVscdbMarker(markers, id, 0).has_value()) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("escape.vscdb")));
  auto ok = ensureVscdbMarker(markers, "abc", 0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, markers + "/abc.vscdb");
  struct stat st;
  ASSERT_EQ(::stat(markers.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(CursorCandidates, HookLookup) {
  Layout l;
  const std::string sub =
      l.dir.write("projects/p/agent-transcripts/s/subagents/" + kS + ".jsonl", kUserLine);
  const std::string main = l.transcript("q", kT, "/w");
  l.dir.write("projects/q/agent-transcripts/s/subagents/" + kT + ".jsonl", kUserLine);
  const std::string store = l.store("a", kE, "/w");
  l.store("a", kT, "/w");
  struct Case {
    std::string transcript, id, want;
  } cases[] = {
      {"/nowhere/given.jsonl", kT, "/nowhere/given.jsonl"},  // given: returned as is
      {"", "  " + kT + " ", main},                           // main transcript first
      {"", kS, sub},
      {"", kE, store},
      {"", "99999999-0000-4000-8000-000000000009", ""},
      {"", "*", ""},
      {"", "../q", ""},
      {"  ", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveHookUploadPath(c.transcript, c.id, l.cfg), c.want) << c.id;
}

// The id with its eighth character changed: another conversation, which a
// LIKE pattern with that character as "_" would also match.
std::string lookalikeOf(const std::string& id) { return id.substr(0, 7) + "X" + id.substr(8); }

TEST(CursorCandidates, StateKeyFollowsEveryStore) {
  Layout l;
  const std::string noStore = std::string(kNoStateKey);
  // Blank id: nothing is opened (the database path does not even exist).
  EXPECT_EQ(*SidecarStateKey("/does/not/exist.vscdb", l.cfg.CursorChatsDir, ""), noStore);
  // A configured database that does not exist holds nothing: a stable key.
  EXPECT_EQ(*SidecarStateKey(l.cfg.CursorDBPath, l.cfg.CursorChatsDir, kV), noStore);

  l.composer(kV, 1700000000000);
  // Each key, taken alone and among the keys of a whole sync, which read
  // every conversation from one open database.
  auto key = [&](const std::string& id) {
    auto k = SidecarStateKey(l.cfg.CursorDBPath, l.cfg.CursorChatsDir, id);
    EXPECT_TRUE(k.has_value()) << id << ": " << (k ? "" : k.error().message());
    const auto all = SidecarStateKeys(l.cfg.CursorDBPath, l.cfg.CursorChatsDir,
                                      {kT, id, "", kS, id, lookalikeOf(id)});
    EXPECT_FALSE(all.contains(""));
    const auto it = all.find(id);
    EXPECT_TRUE(it != all.end() && it->second.has_value() && k.has_value() && *it->second == *k)
        << id;
    return k ? *k : std::string();
  };
  const std::string k0 = key(kV);
  // The digest keys already stored by earlier syncs were made of: the rows
  // in key order, then the store's part.
  auto entry = [](const std::string& name, const std::string& value) {
    return name + '\0' + value + '\0';
  };
  const std::string rows = crypto::Sha256Hex(
      entry("bubbleId:" + kV + ":b1", R"({"bubbleId":"b1","type":1,"text":"hello there"})") +
      entry(
          "composerData:" + kV,
          R"({"createdAt":1700000000000,"lastUpdatedAt":0,"fullConversationHeadersOnly":[{"bubbleId":"b1"}]})"));
  EXPECT_EQ(k0, crypto::Sha256Hex(entry("state.vscdb", rows)));
  EXPECT_EQ(key(kV), k0);

  // Rows of another conversation, even one a LIKE wildcard would catch,
  // leave the key alone; each of the conversation's own row families
  // changes it.
  const std::string like = kV.substr(0, 7) + "_" + kV.substr(8);
  const std::string lookalike = lookalikeOf(kV);
  {
    FixtureDB db(l.cfg.CursorDBPath);
    db.kv("bubbleId:" + lookalike + ":b1", "{}");
    db.kv("checkpointId:" + lookalike + ":c1", "{}");
    db.kv("composerData:" + kV + "x", "{}");
  }
  EXPECT_EQ(key(kV), k0);
  EXPECT_EQ(key(like), noStore);
  std::string last = k0;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"checkpointId:" + kV + ":c1", R"({"files":[]})"},
           {"bubbleId:" + kV + ":b1", R"({"bubbleId":"b1","type":1,"text":"edited"})"},
           {"bubbleId:" + kV + ":b2", std::nullopt},
           {"composerData:" + kV, R"({"createdAt":1})"},
       }) {
    FixtureDB(l.cfg.CursorDBPath).kv(k, v);
    const std::string now = key(kV);
    EXPECT_NE(now, last) << k;
    last = now;
  }

  // An agent-store copy joins the key; touching it, or a write-ahead log
  // beside it, changes the key.
  const std::string copy = l.store("a", kV, "/w");
  setMtime(copy, 1700000000);
  const std::string withStore = key(kV);
  EXPECT_NE(withStore, last);
  setMtime(copy, 1700000001);
  const std::string touched = key(kV);
  EXPECT_NE(touched, withStore);
  l.dir.write("chats/a/" + kV + "/store.db-wal", "wal");
  EXPECT_NE(key(kV), touched);
  // A store copy alone is enough for a key.
  EXPECT_NE(*storeDBStateKey(l.cfg.CursorChatsDir, kV), noStore);
  EXPECT_EQ(*storeDBStateKey(l.cfg.CursorChatsDir, "*"), noStore);

  // A global database without the conversation table, or a corrupt one.
  std::filesystem::remove(l.cfg.CursorDBPath);
  FixtureDB(l.cfg.CursorDBPath).exec("CREATE TABLE ItemTable (key TEXT, value BLOB)");
  EXPECT_EQ(*SidecarStateKey(l.cfg.CursorDBPath, "", kV), noStore);
  EXPECT_EQ(*SidecarStateKeys(l.cfg.CursorDBPath, "", {kV}).at(kV), noStore);
  std::filesystem::remove(l.cfg.CursorDBPath);
  l.dir.write("cfg/globalStorage/state.vscdb", "junk bytes, not sqlite at all");
  EXPECT_FALSE(SidecarStateKey(l.cfg.CursorDBPath, "", kV).has_value());
  EXPECT_FALSE(SidecarStateKeys(l.cfg.CursorDBPath, "", {kV}).at(kV).has_value());
}

TEST(CursorCandidates, ConversationIDs) {
  struct Case {
    const char* path;
    std::optional<std::string> store;
    std::string id;
  } cases[] = {
      {"/c/x/abc/store.db", "abc", "abc"},
      {"/c/x/abc/other.db", std::nullopt, "other"},
      {"/p/q/agent-transcripts/s/abc.jsonl", std::nullopt, "abc"},
      {"/d/cursor/vscdb-only/abc.vscdb", std::nullopt, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storeDBConversationID(c.path), c.store) << c.path;
    EXPECT_EQ(ConversationIDOfFile(c.path), c.id) << c.path;
  }
}

}  // namespace
}  // namespace wyrl::cursor
