/*
 * Checks how Codex rollout logs are found under the configured sessions directory: lookup by
 * session id, reading ids from rollout file names, listing files for upload, and resolving a Stop
 * hook's transcript_path. Each test builds a tree in a fresh scratch directory. The fixture's log
 * helper writes under sessions/, and cfg points Config.CodexSessionDir at that folder. Records
 * come from meta, which writes one session_meta line with an id and a cwd, and rollout, which
 * builds a rollout file name around an id. Later tests add links, FIFOs, zstd-compressed and
 * archived copies, and a corpus of real rollouts.
 */
#include "agents/codex/session_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/zstd/zstd.hpp"
#include "support/prerequisite.hpp"
#include "support/scratch.hpp"

namespace wyrl::codex {
namespace {

namespace fs = std::filesystem;

// A full session id in UUID form; the first test uses its trailing groups as partial ids that must
// not match.
constexpr const char* kID = "019d6d67-1952-7e83-93ef-94497e3c15b6";

// Builds one session_meta JSON line ending in a newline. The id and cwd are pasted into the JSON
// unescaped, so callers pass values that need no escaping; a cwd with spaces is fine.
std::string meta(const std::string& id, const std::string& cwd) {
  return R"({"timestamp":"2026-04-08T14:03:02.439Z","type":"session_meta","payload":{"id":")" + id +
         R"(","timestamp":"2026-04-08T14:02:46.487Z","cwd":")" + cwd +
         R"(","originator":"codex-tui"}})"
         "\n";
}

// Puts the id after the time stamp, which is where rolloutNameSessionID reads it back (see
// RolloutNames).
std::string rollout(const std::string& id) {
  return "rollout-2026-04-08T22-02-46-" + id + ".jsonl";
}

// Each test gets its own scratch directory. sessions is declared after dir, and members are
// initialized in declaration order, so dir.file already works in its initializer.
class CodexSessionFilesTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  std::string sessions = dir.file("sessions");
  // Returns a Config whose only set field is the sessions directory; tests copy it and then add an
  // allowlist or a denylist.
  types::Config cfg() const {
    types::Config c;
    c.CodexSessionDir = sessions;
    return c;
  }
  // Writes content under sessions/ and returns the full path, which tests compare with what the
  // lookups return.
  std::string log(const std::string& rel, const std::string& content) {
    return dir.write("sessions/" + rel, content);
  }
};

// The lookup accepts a file only when the whole id matches, and it searches at any depth below the
// sessions directory.
TEST_F(CodexSessionFilesTest, LookupByIdAtAnyDepthMatchesTheWholeId) {
  const std::string deep = log("2026/04/08/" + rollout(kID), meta(kID, "/w"));
  EXPECT_EQ(*findFileBySessionIDIn(kID, sessions), deep);
  // The last group of the UUID is a suffix of the file name after a "-",
  // but it is not the session's id.
  for (const char* partial : {"94497e3c15b6", "93ef-94497e3c15b6"}) {
    auto r = findFileBySessionIDIn(partial, sessions);
    ASSERT_FALSE(r.has_value()) << partial;
    EXPECT_TRUE(is(r.error(), ErrSessionFileNotFound));
    EXPECT_EQ(r.error().message(), std::string("no file found for session_id ") + partial);
  }
  // A name of another form counts only when the log records the id.
  const std::string other = log("imported/copy-abc.jsonl", meta("abc", "/w"));
  log("imported/note-xabc.jsonl", meta("xabc", "/w"));
  log("imported/stale-abc.jsonl", meta("not-abc", "/w"));
  // copy-abc matches because its record holds abc. note-xabc fails because its id is xabc, and
  // stale-abc fails because its record says not-abc, so a name ending in -abc is not enough on its
  // own.
  EXPECT_EQ(*findFileBySessionIDIn("abc", sessions), other);

  // A second rollout with the same id makes the lookup fail with both paths in a bracketed,
  // space-separated list, the earlier date folder first.
  const std::string dup = log("2026/04/09/" + rollout(kID), meta(kID, "/w"));
  auto multi = findFileBySessionIDIn(kID, sessions);
  ASSERT_FALSE(multi.has_value());
  EXPECT_EQ(multi.error().message(), std::string("multiple files found for session_id ") + kID +
                                         ": [" + deep + " " + dup + "]");

  // A missing root gets its own message rather than the not-found error.
  auto missing = findFileBySessionIDIn(kID, dir.file("nowhere"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "codex sessions directory not found: " + dir.file("nowhere"));
  // Ids with a path step, a dot or no characters at all must never produce a match.
  for (const char* bad : {"../x", "a.b", ""}) {
    EXPECT_FALSE(findFileBySessionIDIn(bad, sessions).has_value()) << bad;
  }
}

// Each name is paired with the id rolloutNameSessionID should extract, or nullopt. An empty id, a
// space for the T, a one-digit month, another prefix or a .json extension each reject the name.
TEST_F(CodexSessionFilesTest, RolloutNames) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
  } cases[] = {
      {"rollout-2026-04-08T22-02-46-019d6d67-1952-7e83-93ef-94497e3c15b6.jsonl",
       "019d6d67-1952-7e83-93ef-94497e3c15b6"},
      {"rollout-2025-08-25T17-44-03-x.jsonl", "x"},
      {"rollout-2025-08-25T17-44-03-.jsonl", std::nullopt},
      {"rollout-2025-08-25 17-44-03-x.jsonl", std::nullopt},
      {"rollout-2025-8-25T17-44-03-x.jsonl", std::nullopt},
      {"session-2025-08-25T17-44-03-x.jsonl", std::nullopt},
      {"rollout-2025-08-25T17-44-03-x.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rolloutNameSessionID(c.name), c.id) << c.name;
}

// Links leading out, FIFOs and directories named like logs are never found
// nor listed: reading them would ship another tree or block forever.
TEST_F(CodexSessionFilesTest, OnlyRegularFilesInsideTheSessionsDirectory) {
  // Each entry carries a rollout name: a regular file, a link to a file outside, a link to the
  // inside file, a FIFO and a directory.
  const std::string real = log("2026/01/01/" + rollout("in-1"), meta("in-1", "/w"));
  const std::string outside = dir.write("elsewhere/" + rollout("out-1"), meta("out-1", "/w"));
  fs::create_directories(sessions + "/2026/01/02");
  fs::create_symlink(outside, sessions + "/2026/01/02/" + rollout("out-1"));
  const std::string innerLink = sessions + "/2026/01/02/" + rollout("alias-1");
  fs::create_symlink(real, innerLink);
  // ASSERT is used because without the FIFO the rest of the test would prove nothing about it.
  ASSERT_EQ(::mkfifo((sessions + "/2026/01/02/" + rollout("fifo-1")).c_str(), 0644), 0);
  fs::create_directories(sessions + "/2026/01/03/" + rollout("dir-1"));
  // A linked directory is not walked.
  fs::create_directory_symlink(dir.file("elsewhere"), sessions + "/linked");

  // Only the regular file and the link whose target stays inside are listed, in path order.
  auto all = findAllSessionFiles(sessions);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, (std::vector<std::string>{real, innerLink}));
  for (const char* id : {"out-1", "fifo-1", "dir-1"}) {
    auto r = findFileBySessionIDIn(id, sessions);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_TRUE(is(r.error(), ErrSessionFileNotFound)) << r.error().message();
  }
  // The inside link is returned by its own path, not by the path of its target.
  EXPECT_EQ(*findFileBySessionIDIn("alias-1", sessions), innerLink);

  auto none = findAllSessionFiles(dir.file("nowhere"));
  ASSERT_FALSE(none.has_value());
  // This listing message starts with a capital C, unlike the lookup's message for a missing root,
  // and the test pins both texts.
  EXPECT_EQ(none.error().message(), "Codex sessions directory not found: " + dir.file("nowhere"));
}

// An empty wantErr means success with want as the result, so the last case expects an empty path
// when neither a path nor an id is given.
TEST_F(CodexSessionFilesTest, TranscriptPathMustBeARegularFileInsideTheSessions) {
  const std::string s = log("2026/04/08/" + rollout(kID), meta(kID, "/w"));
  const std::string outside = dir.write("elsewhere/" + rollout(kID), meta(kID, "/w"));
  struct Case {
    std::string label, path, id, want, wantErr;
  } cases[] = {
      {"inside", s, "", s, ""},
      {"inside, id ignored", s, "other", s, ""},
      {"outside, looked up by id", outside, kID, s, ""},
      {"outside, no id", outside, "", "",
       "transcript_path is outside the Codex sessions directory: " + outside},
      {"missing, looked up by id", dir.file("nope.jsonl"), kID, s, ""},
      {"missing, no id", dir.file("nope.jsonl"), "", "",
       "transcript_path file not found: " + dir.file("nope.jsonl")},
      {"directory", sessions + "/2026", "", "",
       "transcript_path is not a regular file: " + sessions + "/2026"},
      {"dot-dot out", sessions + "/../elsewhere/" + rollout(kID), "", "",
       "transcript_path is outside the Codex sessions directory: " + sessions + "/../elsewhere/" +
           rollout(kID)},
      {"nothing given", "", "", "", ""},
  };
  // A path inside the directory is taken even when the id names something else. A path that is
  // outside or missing falls back to the id lookup when an id is present.
  for (const auto& c : cases) {
    types::HookInput in;
    in.TranscriptPath = c.path;
    in.SessionID = c.id;
    auto r = FindRawSessionFile(in, cfg());
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().message(), c.wantErr) << c.label;
    }
  }
}

// Both ways a Stop hook finds its rollout (the input's transcript_path, or
// a lookup by session id) take only a rollout file of the sessions
// directory: never a file a link leads to outside it, never another file
// kept there, never a rollout name whose link leads to another file.
TEST_F(CodexSessionFilesTest, HookRoutesTakeOnlyRolloutFiles) {
  const std::string day = "2026/04/08/";
  const std::string good = log(day + rollout(kID), meta(kID, "/w"));
  // A .zst rollout is taken by path even though its content is not real compressed data.
  const std::string packed = log(day + rollout("zz-1") + ".zst", "not read here");
  const std::string key = dir.write("home/.ssh/id_ed25519", "PRIVATE KEY\n");
  const std::string notes = log(day + "notes.txt", meta("k2", "/w"));
  const std::string config = log("config.json", meta("k3", "/w"));
  const std::string plain = log(day + "notes.md", "x\n");
  // These links carry rollout or log names but lead to a key file outside, to a .txt file or to a
  // .json file.
  fs::create_symlink(key, sessions + "/" + day + rollout("k1"));
  fs::create_symlink(notes, sessions + "/" + day + rollout("k2"));
  fs::create_symlink(config, sessions + "/" + day + "copy-k3.jsonl");
  struct Case {
    const char* name;
    std::string path;
    std::string id;  // the id the lookup finds it by, or "" when no id names it
    bool taken;
  } cases[] = {
      {"a rollout", good, kID, true},
      {"a compressed rollout", packed, "", true},
      {"a link inside to a private key outside", sessions + "/" + day + rollout("k1"), "k1", false},
      {"a rollout name linked to a .txt file", sessions + "/" + day + rollout("k2"), "k2", false},
      {"another log name linked to a .json file", sessions + "/" + day + "copy-k3.jsonl", "k3",
       false},
      {"a .txt file", notes, "", false},
      {"a .json file", config, "", false},
      {"a .md file", plain, "", false},
  };
  // Each case is tried first by transcript_path and then, if an id names it, by session id. A
  // rejected case must fail with not-found by id and never return some other path.
  for (const auto& c : cases) {
    types::HookInput byPath;
    byPath.TranscriptPath = c.path;
    auto got = FindRawSessionFile(byPath, cfg());
    EXPECT_EQ(got.has_value(), c.taken) << c.name << " by transcript_path";
    if (got && c.taken) {
      EXPECT_EQ(*got, c.path) << c.name;
    }
    if (c.id.empty()) continue;
    types::HookInput byID;
    byID.SessionID = c.id;
    got = FindRawSessionFile(byID, cfg());
    if (c.taken) {
      EXPECT_EQ(got.value_or(""), c.path) << c.name << " by id";
    } else if (got) {
      ADD_FAILURE() << c.name << " by id: " << *got;
    } else {
      EXPECT_TRUE(is(got.error(), ErrSessionFileNotFound)) << c.name;
    }
  }
  // A regular file inside the directory with a non-log extension gets its own message.
  types::HookInput misnamed;
  misnamed.TranscriptPath = notes;
  EXPECT_EQ(FindRawSessionFile(misnamed, cfg()).error().message(),
            "transcript_path is not a session file in the Codex sessions directory: " + notes);
}

// Only session_meta records count. The event_msg line is skipped, and the first meta, with an
// empty id and a blank cwd, is passed over in favour of the next one. Its cwd keeps its leading
// and trailing spaces.
TEST_F(CodexSessionFilesTest, SessionIdAndWorkingDirectoryComeFromSessionMeta) {
  const std::string blankFirst = log(
      "a.jsonl", R"({"type":"event_msg","payload":{"id":"not-this","cwd":"/not/this"}})"
                 "\n" +
                     meta("", "  ") + meta("real-id", " /w/with space ") + meta("later", "/later"));
  EXPECT_EQ(*CodexSessionID(blankFirst), "real-id");
  EXPECT_EQ(*rawSessionCWD(blankFirst), " /w/with space ");

  // The older format has no session_meta envelope: its first record is the
  // meta record, which holds the id (the one its skeleton is posted under)
  // and no directory.
  const std::string older = log(
      "b.jsonl", R"({"record_type":"state"})"
                 "\n"
                 R"({"type":"message","id":"not-this","role":"user","content":[]})"
                 "\n"
                 R"({"id":"c6f1bcae","timestamp":"2025-08-25T17:44:03.101Z","instructions":null})"
                 "\n");
  // The id comes from the third line; the id on the message line is not taken.
  EXPECT_EQ(CodexSessionID(older).value_or("(none)"), "c6f1bcae");
  EXPECT_EQ(*rawSessionCWD(older), "");
  // With no id anywhere, the error names the file.
  const std::string none = log("n.jsonl", R"({"record_type":"state"})"
                                          "\n");
  auto id = CodexSessionID(none);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "no session_meta payload.id in " + none);

  // A line over the limit before the session_meta line is a read error.
  const std::string longFirst = log("c.jsonl", std::string(2u << 20, ' ') + "\n" + meta("x", "/w"));
  EXPECT_FALSE(CodexSessionID(longFirst).has_value());
  EXPECT_EQ(*rawSessionCWD(longFirst), "/w");
  EXPECT_FALSE(rawSessionCWD(dir.file("missing.jsonl")).has_value());
}

// Listing skips notes.txt. The cwd filter matches whole path components: /w/projectile is not
// below /w/project. A log with no recorded cwd is dropped by an allowlist but kept by a denylist.
TEST_F(CodexSessionFilesTest, ListingAppliesTheDirectoryFilterByRecordedCwd) {
  const std::string inProject = log("2026/02/01/" + rollout("a"), meta("a", "/w/project"));
  const std::string below = log("2026/01/01/" + rollout("b"), meta("b", "/w/project/sub"));
  const std::string sibling = log("2026/01/02/" + rollout("c"), meta("c", "/w/projectile"));
  const std::string noCwd = log("2025/08/25/" + rollout("d"), R"({"id":"d","instructions":null})"
                                                              "\n");
  log("2026/01/01/notes.txt", "not a log");

  auto plain = ListRawUploadFiles(cfg());
  ASSERT_TRUE(plain.has_value());
  // Results are in path order: 2025/08/25, then 2026/01/01, 2026/01/02 and 2026/02/01.
  EXPECT_EQ(*plain, (std::vector<std::string>{noCwd, below, sibling, inProject}));

  types::Config allow = cfg();
  allow.DirectoryAllowlist = {"/w/project"};
  EXPECT_EQ(*ListRawUploadFiles(allow), (std::vector<std::string>{below, inProject}));

  types::Config deny = cfg();
  deny.DirectoryDenylist = {"/w/project/sub"};
  EXPECT_EQ(*ListRawUploadFiles(deny), (std::vector<std::string>{noCwd, sibling, inProject}));
}

// On a compression failure the test is marked failed but keeps running, and an empty string is
// written instead.
std::string zst(std::string_view text) {
  auto z = zstd::Compress(text);
  EXPECT_TRUE(z.has_value());
  return z.value_or("");
}

// Codex compresses idle rollouts in place and moves archived ones beside
// the sessions directory: both are listed and read as their text, one file
// per rollout when two copies exist for a moment.
TEST_F(CodexSessionFilesTest, CompressedAndArchivedRollouts) {
  const std::string compressed = log("2026/01/01/" + rollout("a") + ".zst", zst(meta("a", "/w/a")));
  const std::string plainOfTwo = log("2026/01/02/" + rollout("b"), meta("b", "/w/b"));
  // When both a plain and a .zst copy of rollout b exist, only the plain one is listed.
  log("2026/01/02/" + rollout("b") + ".zst", zst(meta("b", "/w/b")));
  const std::string archived = dir.write("archived_sessions/" + rollout("c"), meta("c", "/w/c"));
  const std::string archivedZst =
      dir.write("archived_sessions/" + rollout("d") + ".zst", zst(meta("d", "/w/d")));
  // Archived while the sessions copy is still there: the sessions copy wins.
  dir.write("archived_sessions/" + rollout("b"), meta("b", "/w/b"));
  // Same name, other folders, not a rollout name: two files.
  const std::string note1 = log("x/notes.jsonl", meta("n1", "/w/n"));
  const std::string note2 = log("y/notes.jsonl", meta("n2", "/w/n"));
  // A .zst file without a rollout name is not listed.
  log("2026/01/03/other.zst", zst(meta("z", "/w/z")));

  auto all = ListRawUploadFiles(cfg());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // Sorted because listing returns paths in order, and archived_sessions sorts before sessions.
  std::vector<std::string> want{compressed, plainOfTwo, archived, archivedZst, note1, note2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*all, want);

  EXPECT_EQ(CodexSessionID(compressed).value_or("(none)"), "a");
  EXPECT_EQ(rawSessionCWD(archivedZst).value_or("(none)"), "/w/d");
  // The plain path is the compressed path without its .zst suffix.
  EXPECT_EQ(PlainRolloutPath(compressed), dir.file("sessions/2026/01/01/" + rollout("a")));

  // The directory filter reads the compressed rollouts' directories.
  types::Config allow = cfg();
  allow.DirectoryAllowlist = {"/w/a", "/w/d"};
  // archivedZst comes first because its path sorts before the sessions tree.
  EXPECT_EQ(*ListRawUploadFiles(allow), (std::vector<std::string>{archivedZst, compressed}));
}

// Real rollouts, placed the way Codex lays them out: every one is listed,
// found by the id its session_meta records, and read for its directory.
TEST_F(CodexSessionFilesTest, CorpusRollouts) {
  // The check on the next line stops this test when the corpus directory is absent.
  const std::string corpus = std::string(WYRL_CORPUS_DIR) + "/agents/codex";
  WYRL_REQUIRE_PREREQUISITE(fs::is_directory(corpus), "the Codex corpus at " + corpus);
  std::vector<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    const std::string rel = fs::relative(e.path(), corpus).string();
    // 10 is the length of "/sessions/", so a corpus file at x/sessions/2025/a.jsonl is copied to
    // sessions/2025/a.jsonl, keeping Codex's layout.
    const std::string dest = sessions + "/" + rel.substr(rel.find("/sessions/") + 10);
    fs::create_directories(fs::path(dest).parent_path());
    fs::copy_file(e.path(), dest);
    copied.push_back(dest);
  }
  ASSERT_GE(copied.size(), 2u);
  std::sort(copied.begin(), copied.end());
  // copied was sorted so that it matches the listing's path order.
  EXPECT_EQ(*ListRawUploadFiles(cfg()), copied);
  int enveloped = 0;
  for (const auto& path : copied) {
    auto named = rolloutNameSessionID(fs::path(path).filename().string());
    ASSERT_TRUE(named.has_value()) << path;
    // Older-format rollouts too: the id is the one in the file's name.
    auto id = CodexSessionID(path);
    ASSERT_TRUE(id.has_value()) << path;
    EXPECT_EQ(*id, *named) << path;
    EXPECT_EQ(*findFileBySessionIDIn(*id, sessions), path);
    // Only files holding a session_meta record are checked for an absolute cwd, because
    // older-format files record none.
    if (testing::readFile(path).find("\"session_meta\"") == std::string::npos) continue;
    ++enveloped;
    auto cwd = rawSessionCWD(path);
    ASSERT_TRUE(cwd.has_value());
    EXPECT_TRUE(cwd->starts_with("/")) << path << ": " << *cwd;
  }
  // At least two enveloped rollouts must have passed the cwd check, so that path is really
  // exercised.
  EXPECT_GE(enveloped, 2);
}

}  // namespace
}  // namespace wyrl::codex
