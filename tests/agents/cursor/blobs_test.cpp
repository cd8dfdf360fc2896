/*
 * Checks how Cursor agentKv blobs become redacted records and which blobs a stream ships.
 * redactAgentKvBlob turns one blob into a single JSON record named by its hash. Message-shaped
 * JSON keeps roles, ids and item types with text reduced to metrics or failure snippets, other
 * JSON objects keep only per-key metrics, and anything else is described by its size and the blob
 * hashes it references. BuildAgentKvFile starts from the conversations in the global store,
 * filters them by install time, workspace denylist and already-shipped hashes, follows references
 * with expandAgentKvClosure and writes one record per kept blob. Store builds one shared graph so
 * each filter can be exercised against it.
 */
#include "agents/cursor/blobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agents/cursor/sources_fixtures.hpp"
#include "internal/common/strutil.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

using cursor::testing::blobID;
using cursor::testing::blobKey;
using cursor::testing::FixtureDB;
using cursor::testing::lengthField;

// Standard base64 with optional padding. One leftover byte gives two characters plus "==" when
// padded, so "a" becomes "YQ==" or "YQ", and two leftover bytes give three characters plus "=".
// Both forms are used below for conversationState values.
std::string base64(const std::string& in, bool pad) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Full three-byte groups are packed into 24 bits and emitted as four 6-bit indices, from the
  // high bits down.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlpha[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

// An opaque node referencing the blobs with these one-byte ids (nested one
// level down for the second and later, as Cursor nests its messages).
std::string node(const std::vector<unsigned char>& refs) {
  // The header comes first and carries no reference, so only the tagged entries after it should
  // count as children.
  std::string out = lengthField(3, "opaque header");
  for (size_t i = 0; i < refs.size(); ++i) {
    out += i == 0 ? lengthField(1, blobKey(refs[i]))
                  : lengthField(2, lengthField(1, blobKey(refs[i])));
  }
  return out;
}

// Expected records follow these rules: a leading space still parses, a string content becomes one
// text item, a tool-call's object args become a fixed marker while string args become metrics (9
// characters, 2 words), and a result starting with "Error:" keeps its trimmed text while other
// results get a null failure. tool_call_ids lists call and result ids in order, duplicates kept
// and the empty id dropped. Content with a non-object element is removed whole. Unparsable or
// non-object JSON falls back to the opaque form, for example 28 bytes for the broken text, and an
// empty blob has no size.
TEST(CursorBlobs, RecordOfEachBlobKind) {
  const std::string h = blobID(0xab);
  const std::string pre = R"({"record_type":"agentkv","hash":")" + h + R"(","encoding":)";
  struct Case {
    const char* name;
    std::string blob;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text message", R"( {"role":"user","id":"msg_1","content":"fix <b> & go"})",
       pre +
           R"("json","role":"user","provider_message_id":"msg_1","content":[{"text":"fix \u003cb\u003e \u0026 go","type":"text"}]})"},
      {"message items",
       R"({"role":"assistant","content":[)"
       R"({"type":"reasoning","text":"secret plan"},{"type":"redacted-reasoning","data":"x"},)"
       R"({"type":"tool-call","toolName":"run","toolCallId":"c1","args":{"cmd":"cat /etc/passwd"}},)"
       R"({"type":"tool-call","toolCallId":"","args":"two words"},)"
       R"({"type":"tool-result","toolCallId":"c1","result":"  Error: no such file  "},)"
       R"({"type":"tool-result","toolCallId":"c2","result":"file body here"},)"
       R"({"type":"tool-result","toolCallId":"c3"},)"
       R"({"type":"text","text":"done"}]})",
       pre +
           R"("json","role":"assistant","tool_call_ids":["c1","c1","c2","c3"],"content":[)"
           R"({"present":true,"type":"reasoning"},{"present":true,"type":"redacted-reasoning"},)"
           R"({"args":{"redacted":"body-stripped"},"toolCallId":"c1","toolName":"run","type":"tool-call"},)"
           R"({"args":{"num_chars":9,"num_lines":1,"num_words":2},"toolName":"","type":"tool-call"},)"
           R"({"failure":"Error: no such file","toolCallId":"c1","type":"tool-result"},)"
           R"({"failure":null,"toolCallId":"c2","type":"tool-result"},)"
           R"({"toolCallId":"c3","type":"tool-result"},)"
           R"({"text":"done","type":"text"}]})"},
      {"provider id: first key with the prefix wins",
       R"({"id":"msg_a","providerMessageId":"msg_b","content":null})",
       pre + R"("json","provider_message_id":"msg_a"})"},
      {"provider id: a key without the prefix is passed over",
       R"({"id":"local-1","messageId":7,"providerMessageId":"msg_c","content":[]})",
       pre + R"("json","provider_message_id":"msg_c"})"},
      {"content list that is not all objects", R"({"role":"tool","content":[{"type":"text"},3]})",
       pre + R"("json","role":"tool"})"},
      {"non-message object", R"({"kind":"summary","result":"a b c","note":"<ok>"})",
       pre +
           R"("json","raw":{"kind":{"num_chars":7,"num_lines":1,"num_words":1},"note":{"num_chars":4,"num_lines":1,"num_words":1},"result":{"num_chars":5,"num_lines":1,"num_words":3}}})"},
      {"binary node", node({0x02, 0x01}),
       pre + R"("protobuf-opaque","size_bytes":)" + std::to_string(node({0x02, 0x01}).size()) +
           R"(,"ref_hashes":[")" + blobID(0x01) + R"(",")" + blobID(0x02) + R"("]})"},
      {"JSON that is not an object", "[1,2]", pre + R"("protobuf-opaque","size_bytes":5})"},
      {"broken JSON", R"({"role":"user","content":"hi)",
       pre + R"("protobuf-opaque","size_bytes":28})"},
      {"empty blob", "", pre + R"("protobuf-opaque"})"},
  };
  for (const auto& c : cases) {
    // The same hash is passed for every case, so each expected record begins with the shared
    // prefix pre.
    auto got = redactAgentKvBlob(h, c.blob);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CursorBlobs, UnknownContentItemIsScrubbedByItsKeys) {
  // The content item type is not one the redaction knows, so only its type may survive and its
  // string fields must not.
  auto got = redactAgentKvBlob(
      blobID(1), R"({"content":[{"type":"image","image":"AAAA","contents":"file body"}]})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("file body"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("type":"image")"), std::string::npos) << *got;
}

TEST(CursorBlobs, FailureTextIsScrubbedAndCut) {
  const std::string token = "ghp_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5");
  // The input is a JSON-quoted string because the function takes the raw result JSON rather than
  // decoded text.
  auto withSecret = agentKvResultFailure(json::Quote("Error: push failed with " + token));
  ASSERT_TRUE(withSecret.isString());
  EXPECT_TRUE(withSecret.str().starts_with("Error: push failed with ")) << withSecret.str();
  EXPECT_EQ(withSecret.str().find(token), std::string::npos) << withSecret.str();

  std::string longText = "Rejected: ";
  for (int i = 0; i < 300; ++i) longText += "é";
  // 300 two-byte characters follow a 10-character prefix, and the expected result keeps exactly
  // 190 of them, so the cut falls between characters and never splits one.
  auto cut = agentKvResultFailure(json::Quote(longText));
  ASSERT_TRUE(cut.isString());
  EXPECT_EQ(
      cut.str(), "Rejected: " + [] {
        std::string s;
        for (int i = 0; i < 190; ++i) s += "é";
        return s;
      }());

  // A string that does not begin with "Error", an object, a number and null all count as no
  // failure.
  for (const char* raw : {R"("Warning: Error later")", R"({"error":"Error: x"})", "42", "null"}) {
    EXPECT_TRUE(agentKvResultFailure(raw).isNull()) << raw;
  }
}

TEST(CursorBlobs, FileHashIsShortSha256) {
  // The ids are the first 16 hex digits of the SHA-256 digest, checked against the digests of the
  // empty string and "abc".
  EXPECT_EQ(AgentKvFileHash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(AgentKvFileHash("abc"), "ba7816bf8f01cfea");
}

// A global store with three conversations pointing into one blob graph:
//   new  (after the install, workspace /w/app):  R1 -> M1, R2 ; R2 -> R1 (cycle), J
//   old  (before the install, workspace /w/old): R3 -> M2
//   lost (after the install, no workspace):      R4 -> M3, M1
// and Z, a blob nobody references.
constexpr int64_t kInstalled = 1700000000;
// One-byte ids that blobID expands into full hashes. R are reference nodes, M messages, J a
// non-message object and Z an unreferenced blob.
enum : unsigned char { R1 = 0x11, R2, R3, R4, M1 = 0x21, M2, M3, J = 0x31, Z = 0x41 };

// A scratch Cursor config directory holding the global store and per-workspace stores. Each helper
// opens its database again, so calls can come in any order.
struct Store {
  wyrl::testing::ScratchDir dir;
  types::Config cfg;

  Store() {
    cfg.CursorConfigDir = dir.file("cfg");
    cfg.CursorDBPath = dir.file("cfg/globalStorage/state.vscdb");
    std::filesystem::create_directories(dir.file("cfg/globalStorage"));
  }
  // createdAt is stored in milliseconds, while callers and the install boundary use seconds.
  void composer(const std::string& id, int64_t createdAtSec, const std::string& state) {
    FixtureDB(cfg.CursorDBPath)
        .kv("composerData:" + id, R"({"createdAt":)" + std::to_string(createdAtSec * 1000) +
                                      R"(,"conversationState":")" + state + R"("})");
  }
  void blob(unsigned char id, const std::string& value) {
    FixtureDB db(cfg.CursorDBPath);
    // The table replaces a row on a duplicate key, so writing a blob twice keeps the last value.
    db.exec(
        "CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value "
        "BLOB)");
    db.run("INSERT INTO cursorDiskKV (key, value) VALUES (?, ?)",
           {"agentKv:blob:" + blobID(id), value}, true);
  }
  // A workspace links a folder to a composer id. Conversations absent from every workspace have no
  // folder for the denylist to match.
  void workspace(const std::string& name, const std::string& folder, const std::string& id) {
    dir.write("cfg/workspaceStorage/" + name + "/workspace.json",
              R"({"folder":"file://)" + folder + R"("})");
    FixtureDB db(dir.file("cfg/workspaceStorage/" + name + "/state.vscdb"));
    db.exec("CREATE TABLE ItemTable (key TEXT, value BLOB)");
    db.run("INSERT INTO ItemTable VALUES ('composer.composerData', ?)",
           {R"({"allComposers":[{"composerId":")" + id + R"("}]})"});
  }

  void graph() {
    Store& s = *this;
    // The root holds a reference to R1 plus an extra field that must not be taken as a reference.
    const std::string rootNew = lengthField(1, blobKey(R1)) + lengthField(4, "pa");
    // new and lost store their state as "~" plus unpadded base64, old as padded base64 without the
    // prefix, so both encodings are read.
    s.composer("new", kInstalled + 10, "~" + base64(rootNew, false));
    s.composer("old", kInstalled - 10, base64(lengthField(1, blobKey(R3)), true));
    s.composer("lost", kInstalled + 20,
               "~" + base64(lengthField(2, lengthField(1, blobKey(R4))), false));
    s.blob(R1, node({M1, R2}));
    s.blob(R2, node({R1, J}));
    s.blob(R3, node({M2}));
    s.blob(R4, node({M3, M1}));
    s.blob(M1, R"({"role":"user","content":"hello"})");
    s.blob(M2, R"({"role":"user","content":"old times"})");
    s.blob(M3, R"({"role":"assistant","content":[{"type":"text","text":"lost"}]})");
    s.blob(J, R"({"kind":"note"})");
    s.blob(Z, node({}));
    s.workspace("ws-app", "/w/app", "new");
    s.workspace("ws-old", "/w/old", "old");
  }
};

// The hashes of the stream, sorted, after checking that its lines are
// exactly the records of the returned hashes, in order.
std::vector<std::string> streamHashes(const AgentKvStream& s) {
  std::vector<std::string> lines;
  // Lines are split with their newlines kept so the check below can require a trailing newline on
  // each record.
  for (auto line : common::SplitLines(s.Bytes, true)) lines.emplace_back(line);
  EXPECT_EQ(lines.size(), s.Hashes.size());
  for (size_t i = 0; i < std::min(lines.size(), s.Hashes.size()); ++i) {
    EXPECT_TRUE(lines[i].ends_with("\n"));
    EXPECT_NE(lines[i].find(R"("hash":")" + s.Hashes[i] + "\""), std::string::npos) << lines[i];
  }
  std::vector<std::string> sorted = s.Hashes;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// Sorted so the result compares directly with the sorted output of streamHashes.
std::vector<std::string> ids(std::vector<unsigned char> bs) {
  std::vector<std::string> out;
  for (auto b : bs) out.push_back(blobID(b));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CursorBlobs, StreamKeepsTheBlobsOfTheCoveredConversations) {
  Store s;
  s.graph();
  struct Case {
    const char* name;
    int64_t installedAt;
    bool before;
    std::vector<std::string> deny;
    std::set<std::string> shipped;
    std::vector<std::string> want;
  };
  // With installedAt 0 every conversation counts, and Z, referenced by nobody, ships too. The
  // before flag flips the boundary to conversations created earlier. Shipped hashes are left out
  // even when an unshipped node such as R1 references them. With the denylist, a blob reached by
  // an excluded conversation is kept out even if an included one also reaches it.
  const std::vector<Case> cases = {
      {"no boundary, no filter: every blob",
       0,
       false,
       {},
       {},
       ids({R1, R2, R3, R4, M1, M2, M3, J, Z})},
      {"after the install", kInstalled, false, {}, {}, ids({R1, R2, R4, M1, M3, J})},
      {"before the install", kInstalled, true, {}, {}, ids({R3, M2})},
      {"shipped blobs left out",
       0,
       false,
       {},
       {blobID(M1), blobID(Z)},
       ids({R1, R2, R3, R4, M2, M3, J})},
      // lost has no workspace: its blobs stay home, M1 too though new reaches it.
      {"denylist", 0, false, {"/w/old"}, {}, ids({R1, R2, J})},
      {"denylist and boundary", kInstalled, false, {"/w/app"}, {}, {}},
  };
  for (const auto& c : cases) {
    // Each case works on a copy of the config, so one case's denylist never carries into the next.
    types::Config cfg = s.cfg;
    cfg.DirectoryDenylist = c.deny;
    auto got = BuildAgentKvFile(c.shipped, c.installedAt, c.before, cfg);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(streamHashes(*got), c.want) << c.name;
    EXPECT_EQ(got->Bytes.empty(), c.want.empty()) << c.name;
  }
}

TEST(CursorBlobs, ClosureEndsOnCyclesAndSkipsBadHashes) {
  Store s;
  s.graph();
  auto db = openDB(s.cfg.CursorDBPath);
  ASSERT_TRUE(db);
  std::set<std::string> result;
  AgentKvChildCache cache;
  const std::string missing = blobID(0x77);
  // Seeds mix a malformed string, R2, a well-formed hash with no stored blob, and a 64-character
  // string. Only R2's closure and the missing hash are expected to be kept.
  ASSERT_TRUE(expandAgentKvClosure(
      *db, result, {"not-a-hash", blobID(R2), missing, std::string(64, 'A')}, cache));
  std::vector<std::string> got(result.begin(), result.end());
  // R2 leads to R1, whose reference back to R2 must stop the walk, and on to M1 and J. The missing
  // hash is still recorded, with no children.
  std::vector<std::string> want = ids({R1, R2, M1, J, 0x77});
  EXPECT_EQ(got, want);
  // Both the missing blob and the leaf message are cached with empty child lists, so neither is
  // looked up again.
  EXPECT_TRUE(cache.at(missing).empty());
  EXPECT_TRUE(cache.at(blobID(M1)).empty());
}

TEST(CursorBlobs, StoresWithoutBlobsGiveAnEmptyStream) {
  wyrl::testing::ScratchDir dir;
  const std::string other = dir.file("other.vscdb");
  FixtureDB(other).exec("CREATE TABLE ItemTable (key TEXT, value BLOB)");
  const std::string noBlobs = dir.file("noblobs.vscdb");
  FixtureDB(noBlobs).kv("composerData:c", R"({"createdAt":1})");
  // An empty path, a missing file, a store without the blob table and one with a conversation but
  // no blobs must all succeed with an empty stream.
  for (const std::string& path : {std::string(), dir.file("missing.vscdb"), other, noBlobs}) {
    types::Config cfg;
    cfg.CursorDBPath = path;
    auto got = BuildAgentKvFile({}, kInstalled, false, cfg);
    ASSERT_TRUE(got) << path << ": " << got.error().message();
    EXPECT_TRUE(got->Bytes.empty() && got->Hashes.empty()) << path;
  }
}

}  // namespace
}  // namespace wyrl::cursor
