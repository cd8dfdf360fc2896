/*
 * Tests the Claude session-file helpers against a scratch tree. The helpers find one session log
 * for a hook, by transcript path or by session id. They list upload files and candidates across
 * the configured projects directories, read a log's working directory and start time, and name and
 * list statusline files. Each test builds files, links and fifos under the fixture's scratch
 * directory, whose "projects" subdirectory is the only configured session directory. It then
 * checks the returned paths or the exact error text, so changes to ordering or wording show up
 * here.
 */
#include "agents/claude/session_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/scratch.hpp"

namespace wyrl::claude {
namespace {

// Fixture giving each test its own scratch tree and a config that points at it.
class SessionFilesTest : public ::testing::Test {
 protected:
  // Every path in these tests is built under this directory.
  testing::ScratchDir dir;
  // This is declared after dir, so dir is already constructed when this initializer calls
  // dir.file.
  std::string projects = dir.file("projects");
  // A fresh config with only the fixture's projects directory. Tests copy it and then add dirs or
  // a denylist.
  types::Config cfg() const {
    types::Config c;
    c.ClaudeSessionDirs = {projects};
    return c;
  }
  // Writes a file under projects/ and returns the full path from dir.write. The default content is
  // one empty JSON object line.
  std::string log(const std::string& rel, const std::string& content = "{}\n") {
    return dir.write("projects/" + rel, content);
  }
};

// Covers the id lookup, the fallback from an unusable transcript path, the empty input and the
// ambiguous-id error.
TEST_F(SessionFilesTest, FindBySessionIdAndTranscriptPath) {
  std::string s = log("-home-u-p/sid.jsonl");
  log("-home-u-p/agent-abc.jsonl");
  types::HookInput in;
  in.SessionID = "sid";
  EXPECT_EQ(*FindRawSessionFile(in, cfg()), s);

  // A transcript path that cannot be used falls back to the session id; with
  // no session id its error is returned.
  in.TranscriptPath = dir.file("nope.jsonl");
  EXPECT_EQ(*FindRawSessionFile(in, cfg()), s);
  types::HookInput onlyPath;
  onlyPath.TranscriptPath = dir.file("nope.jsonl");
  auto missing = FindRawSessionFile(onlyPath, cfg());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "transcript_path file not found: " + dir.file("nope.jsonl"));

  // With neither a transcript path nor a session id, the result is an empty path, not an error.
  EXPECT_EQ(*FindRawSessionFile(types::HookInput{}, cfg()), "");

  types::HookInput agent;
  agent.SessionID = "agent-abc";
  // agent-abc.jsonl exists, yet looking up that id fails with ErrSessionFileNotFound, so sub-agent
  // names are not matched by id.
  auto a = FindRawSessionFile(agent, cfg());
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(is(a.error(), ErrSessionFileNotFound));
  EXPECT_EQ(a.error().message(), "session file not found for session_id agent-abc");

  // A second sid.jsonl in another project folder makes the id ambiguous. The message lists both
  // paths, space-separated, in the order expected here.
  std::string dup = log("-other/sid.jsonl");
  types::HookInput byID;
  byID.SessionID = "sid";
  auto multi = FindRawSessionFile(byID, cfg());
  ASSERT_FALSE(multi.has_value());
  EXPECT_EQ(multi.error().message(),
            "multiple files found for session_id sid: [" + s + " " + dup + "]");
}

TEST_F(SessionFilesTest, ListingGroupsSubagentsAndReportsMissingDirs) {
  std::string parent = log("enc/sid.jsonl");
  log("enc/sid/subagents/agent-1.jsonl");
  std::string orphan = log("enc/gone/subagents/agent-2.jsonl");
  std::string deep = log("enc/nested/x.jsonl");
  log("top-level.jsonl");  // directly in the projects dir: not collected
  auto files = ListRawUploadFiles(cfg());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(*files, (std::vector<std::string>{orphan, deep, parent}));

  // One missing directory among existing ones only prints a warning to stdout, and the listing
  // still succeeds.
  types::Config two = cfg();
  two.ClaudeSessionDirs.push_back(dir.file("absent"));
  ::testing::internal::CaptureStdout();
  auto withMissing = ListRawUploadFiles(two);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: Claude projects directory not found: " + dir.file("absent") + "\n");
  EXPECT_TRUE(withMissing.has_value());

  // When every configured directory is missing, the error names them all, comma-separated. The
  // captured warnings are discarded.
  types::Config none;
  none.ClaudeSessionDirs = {dir.file("x"), dir.file("y")};
  ::testing::internal::CaptureStdout();
  auto err = ListRawUploadFiles(none);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "no Claude projects directories found (checked: " +
                                       dir.file("x") + ", " + dir.file("y") + ")");
  // An empty directory list gives a separate error, checked on the lower-level function directly.
  EXPECT_EQ(findAllSessionFiles({}).error().message(), "no Claude projects directories configured");
}

TEST_F(SessionFilesTest, TranscriptPathMustBeARegularFileInsideTheProjects) {
  std::string s = log("enc/sid.jsonl");
  std::string other = log("enc/other.jsonl");
  std::string outside = dir.write("home2/secret.jsonl", "{}\n");
  ASSERT_EQ(::mkfifo(dir.file("projects/enc/fifo.jsonl").c_str(), 0600), 0);
  std::filesystem::create_symlink(outside, dir.file("projects/enc/link-out.jsonl"));
  std::filesystem::create_symlink(other, dir.file("projects/enc/link-in.jsonl"));
  std::filesystem::create_directory_symlink(dir.file("home2"), dir.file("projects/enc/escape"));
  // Accepted transcript paths come back exactly as given: the in-project link and the ".." path
  // are not resolved. Rejected ones fall back to the id lookup and so yield s. These include
  // outside files, devices, the fifo, links leading out, a directory and a missing file.
  const struct {
    std::string transcript;
    std::string want;  // the id lookup gives s
  } cases[] = {
      {other, other},
      {dir.file("projects/enc/link-in.jsonl"), dir.file("projects/enc/link-in.jsonl")},
      {dir.file("projects/enc/../enc/other.jsonl"), dir.file("projects/enc/../enc/other.jsonl")},
      {outside, s},
      {"/etc/passwd", s},
      {"/dev/zero", s},
      {dir.file("projects/enc/fifo.jsonl"), s},
      {dir.file("projects/enc/link-out.jsonl"), s},
      {dir.file("projects/enc/escape/secret.jsonl"), s},
      {dir.file("projects/enc"), s},
      {dir.file("projects/enc/missing.jsonl"), s},
  };
  for (const auto& c : cases) {
    types::HookInput in;
    in.SessionID = "sid";
    in.TranscriptPath = c.transcript;
    auto got = FindRawSessionFile(in, cfg());
    ASSERT_TRUE(got.has_value()) << c.transcript << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.transcript;
  }
  // Without a session id there is no fallback, so an outside path becomes an error naming that
  // path.
  types::HookInput noID;
  noID.TranscriptPath = "/etc/passwd";
  auto refused = FindRawSessionFile(noID, cfg());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "transcript_path is outside the Claude projects directories: /etc/passwd");
}

// Both ways a session-end hook finds its log (the input's transcript_path,
// or a lookup by session id) take only a session log of the projects
// directories: never a file a link leads to outside them, never one of the
// other files kept there, never a log named right whose link leads to
// another file.
TEST_F(SessionFilesTest, HookRoutesTakeOnlySessionLogs) {
  const std::string good = log("enc/sid.jsonl");
  const std::string sub = log("enc/sid/subagents/agent-1.jsonl");
  const std::string key = dir.write("home2/.ssh/id_ed25519", "PRIVATE KEY\n");
  const std::string notes = log("enc/notes.txt");
  const std::string settings = log("enc/settings.json");
  const std::string memory = log("enc/memory.md");
  const std::string top = log("top.jsonl");
  dir.write("home2/k4.jsonl", "{}\n");
  std::filesystem::create_symlink(key, dir.file("projects/enc/k1.jsonl"));
  std::filesystem::create_symlink(notes, dir.file("projects/enc/k2.jsonl"));
  std::filesystem::create_symlink(top, dir.file("projects/enc/k3.jsonl"));
  std::filesystem::create_directory_symlink(dir.file("home2"), dir.file("projects/linked"));
  // taken means both routes must return exactly this path. An empty id means only the
  // transcript-path route is tried.
  struct Case {
    const char* name;
    std::string path;
    std::string id;  // the id the lookup finds it by, or "" when no id names it
    bool taken;
  } cases[] = {
      {"a session log", good, "sid", true},
      {"a sub-agent log", sub, "", true},
      {"a link inside to a private key outside", dir.file("projects/enc/k1.jsonl"), "k1", false},
      {"a log name linked to another file", dir.file("projects/enc/k2.jsonl"), "k2", false},
      {"a log name linked to a file outside any project", dir.file("projects/enc/k3.jsonl"), "k3",
       false},
      {"a project folder linked outside", dir.file("projects/linked/k4.jsonl"), "k4", false},
      {"a .txt file", notes, "", false},
      {"a .json file", settings, "", false},
      {"a notes file", memory, "", false},
      {"a log outside any project folder", top, "", false},
  };
  for (const auto& c : cases) {
    types::HookInput byPath;
    byPath.TranscriptPath = c.path;
    auto got = FindRawSessionFile(byPath, cfg());
    EXPECT_EQ(got.has_value(), c.taken) << c.name << " by transcript_path";
    if (got && c.taken) {
      EXPECT_EQ(*got, c.path) << c.name;
    }
    // Names like notes.txt have no id that would find them, so only the path route applies.
    if (c.id.empty()) continue;
    types::HookInput byID;
    byID.SessionID = c.id;
    got = FindRawSessionFile(byID, cfg());
    // A rejected file reachable by id must not be returned. The lookup has to fail with
    // ErrSessionFileNotFound, not some other error.
    if (c.taken) {
      EXPECT_EQ(got.value_or(""), c.path) << c.name << " by id";
    } else if (got) {
      ADD_FAILURE() << c.name << " by id: " << *got;
    } else {
      EXPECT_TRUE(is(got.error(), ErrSessionFileNotFound)) << c.name;
    }
  }
  // A file inside the projects tree that is not a session log gets its own message, distinct from
  // the outside-path error.
  types::HookInput misnamed;
  misnamed.TranscriptPath = notes;
  EXPECT_EQ(FindRawSessionFile(misnamed, cfg()).error().message(),
            "transcript_path is not a session file in the Claude projects directories: " + notes);
}

TEST_F(SessionFilesTest, SessionIdsThatAreNotPlainNamesAreRefused) {
  // Letters, digits, '-' and '_' pass. Empty ids, separators, dots, whitespace, control characters
  // and non-ASCII bytes fail.
  for (const char* id : {"abc-DEF_123", "x"}) EXPECT_TRUE(ValidSessionID(id)) << id;
  for (const char* id : {"", "../x", "a/b", "a.b", "a b", "a\nb", "caf\xc3\xa9"}) {
    EXPECT_FALSE(ValidSessionID(id)) << id;
  }
  // "../x" would otherwise name <projects>/enc/../x.jsonl.
  log("x.jsonl");
  log("enc/s.jsonl");
  types::HookInput in;
  in.SessionID = "../x";
  auto r = FindRawSessionFile(in, cfg());
  ASSERT_FALSE(r.has_value());
  // The id is refused before any path is built, and the message quotes it.
  EXPECT_EQ(r.error().message(), "invalid session_id \"../x\"");

  // StatuslinePath applies the same id check under the data directory taken from this variable.
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  EXPECT_FALSE(StatuslinePath("../../x").has_value());
  EXPECT_EQ(*StatuslinePath("s1"), dir.file("data/claude/statusline/s1.jsonl"));
}

// The listing keeps regular files inside the projects tree. It drops fifos, file links leading
// out, and directory links to outside or to the root, whether they sit at top level or nested.
TEST_F(SessionFilesTest, ListingKeepsToRegularFilesInsideTheProjects) {
  std::string kept = log("enc/a.jsonl");
  std::string inLink = dir.file("projects/enc/b.jsonl");
  // A link inside the tree to a kept file is listed too, under the link's own path.
  std::filesystem::create_symlink(kept, inLink);
  ASSERT_EQ(::mkfifo(dir.file("projects/enc/fifo.jsonl").c_str(), 0600), 0);
  std::string outside = dir.write("home2/p/s.jsonl", "{}\n");
  std::filesystem::create_symlink(outside, dir.file("projects/enc/out.jsonl"));
  std::filesystem::create_directory_symlink(dir.file("home2"), dir.file("projects/other-home"));
  std::filesystem::create_directory_symlink("/", dir.file("projects/root"));
  std::filesystem::create_directory_symlink(dir.file("home2"),
                                            dir.file("projects/enc/nested-link"));
  auto files = ListRawUploadFiles(cfg());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(*files, (std::vector<std::string>{kept, inLink}));

  // A projects directory reached through a link is walked as usual.
  std::filesystem::create_directory_symlink(projects, dir.file("projects-link"));
  types::Config viaLink;
  viaLink.ClaudeSessionDirs = {dir.file("projects-link")};
  // Files found through the linked directory are reported under the link's name, not the resolved
  // projects path.
  EXPECT_EQ(*ListRawUploadFiles(viaLink),
            (std::vector<std::string>{dir.file("projects-link/enc/a.jsonl"),
                                      dir.file("projects-link/enc/b.jsonl")}));
}

// s2's cwd lies below the denylisted /work/private, so only s1 remains.
TEST_F(SessionFilesTest, ListingAppliesTheDirectoryFilter) {
  std::string ok = log("a/s1.jsonl", "{\"type\":\"user\",\"cwd\":\"/work/ok\"}\n");
  log("b/s2.jsonl", "{\"type\":\"user\",\"cwd\":\"/work/private/x\"}\n");
  types::Config c = cfg();
  c.DirectoryDenylist = {"/work/private"};
  EXPECT_EQ(*ListRawUploadFiles(c), (std::vector<std::string>{ok}));
}

// Each candidate carries what the listing learned on the way: the session
// id (the file name), the status its walk took and, under a filter, the
// working directory it was judged by.
TEST_F(SessionFilesTest, CandidatesCarryIdStatusAndWorkingDirectory) {
  const std::string s = log("a/s1.jsonl", "{\"type\":\"user\",\"cwd\":\"/work/ok\"}\n");
  const std::string orphan = log("b/gone/subagents/agent-2.jsonl", "{\"cwd\":\"/work/sub\"}\n");
  // The same files are listed with and without a filter. Only the CWD field should differ between
  // the two runs.
  for (const bool filtered : {false, true}) {
    types::Config c = cfg();
    if (filtered) c.DirectoryDenylist = {"/work/private"};
    auto got = ListUploadCandidates(c);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    const std::vector<std::vector<std::string>> want = {{s, "s1", "/work/ok"},
                                                        {orphan, "agent-2", "/work/sub"}};
    for (size_t i = 0; i < want.size(); ++i) {
      const types::Candidate& cand = (*got)[i];
      EXPECT_EQ(cand.Path, want[i][0]);
      EXPECT_EQ(cand.SessionID, want[i][1]);
      // CWD is filled in only when a filter needed it; otherwise it stays empty.
      EXPECT_EQ(cand.CWD, filtered ? want[i][2] : "") << cand.Path;
      // Status must match a fresh stat of the file: mtime seconds, nanoseconds and size.
      struct stat st;
      ASSERT_EQ(::stat(cand.Path.c_str(), &st), 0);
      ASSERT_TRUE(cand.Status.has_value());
      EXPECT_EQ(cand.Status->MtimeSec, st.st_mtim.tv_sec);
      EXPECT_EQ(cand.Status->MtimeNsec, st.st_mtim.tv_nsec);
      EXPECT_EQ(cand.Status->Size, st.st_size);
    }
  }
}

TEST_F(SessionFilesTest, WorkingDirectoryAndStart) {
  // Lines that are not JSON, a cwd of only spaces and a non-string cwd are skipped. The first
  // usable cwd is returned without trimming.
  std::string withCwd =
      log("-x/s.jsonl",
          "not json\n{\"cwd\": \"   \"}\n{\"cwd\": 5}\n{\"type\":\"user\",\"cwd\":\" /real \"}\n");
  EXPECT_EQ(*rawSessionCWD(withCwd), " /real ");
  std::string without = log("-home-u-my-proj/s.jsonl", "{\"type\":\"user\"}\n");
  // With no cwd in the log, the project folder name is turned back into a path with '-' replaced
  // by '/'. So "my-proj" comes back as "my/proj".
  EXPECT_EQ(*rawSessionCWD(without), "/home/u/my/proj");
  EXPECT_FALSE(rawSessionCWD(dir.file("missing.jsonl")).has_value());
  ASSERT_EQ(::mkfifo(dir.file("projects/-x/fifo.jsonl").c_str(), 0600), 0);
  auto fifo = rawSessionCWD(dir.file("projects/-x/fifo.jsonl"));  // fails, never blocks
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message(), "not a regular file: " + dir.file("projects/-x/fifo.jsonl"));

  // An unparseable timestamp is skipped. The next one loses its fraction, and its colons become
  // dashes.
  EXPECT_EQ(
      rawSessionStart({"{\"timestamp\":\"bad\"}", "{\"timestamp\":\"2025-03-04T05:06:07.5Z\"}"}),
      "2025-03-04T05-06-07Z");
  // With no usable timestamp the start is the empty string.
  EXPECT_EQ(rawSessionStart({"{}", "garbage"}), "");
}

TEST_F(SessionFilesTest, StatuslineFiles) {
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.file("data"));
  // Before anything is written, listing gives an empty result rather than an error.
  EXPECT_TRUE(ListStatuslineFiles()->empty());
  EXPECT_EQ(*StatuslinePath("s1"), dir.file("data/claude/statusline/s1.jsonl"));
  dir.write("data/claude/statusline/b.jsonl", "");
  dir.write("data/claude/statusline/a.jsonl", "");
  dir.write("data/claude/statusline/c.txt", "");
  // Only .jsonl files are listed, in name order, even though b was written before a.
  EXPECT_EQ(*ListStatuslineFiles(),
            (std::vector<std::string>{dir.file("data/claude/statusline/a.jsonl"),
                                      dir.file("data/claude/statusline/b.jsonl")}));
  // Positive epoch seconds and quoted timestamps are converted. Zero, negatives, other JSON values
  // and empty input give "".
  const std::pair<const char*, const char*> stamps[] = {
      {"1700000000", "2023-11-14T22-13-20Z"},
      {"0", ""},
      {"-5", ""},
      {"\"2025-03-04T05:06:07Z\"", "2025-03-04T05-06-07Z"},
      {"true", ""},
      {"", ""},
  };
  for (const auto& [raw, want] : stamps) EXPECT_EQ(dashedStatuslineTimestamp(raw), want) << raw;
  // The blank line and the zero timestamp are skipped, and the first positive timestamp sets the
  // start.
  EXPECT_EQ(StatuslineSessionStart("\n{\"timestamp\":0}\n{\"timestamp\":1700000000}\n"),
            "2023-11-14T22-13-20Z");
}

}  // namespace
}  // namespace wyrl::claude
