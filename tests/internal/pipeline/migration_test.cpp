/*
 * Tests the migration lock file and the per-provider migration upload. lockIsStale is checked
 * against a table of lock contents and mtimes. MigrationLock::Acquire returns an error or an
 * optional holder, and the holder is empty when another run keeps the lock. Touch and Release only
 * act on a lock that still carries this process's content. Forked children check that a stale lock
 * is taken over by one start only. migrateFileProvider matches a provider's local files against
 * the session ids asked for and hands them to an upload callback in chunks, calling a touch
 * callback after each chunk that succeeds.
 */
#include "internal/pipeline/migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <filesystem>

#include "internal/common/timeutil.hpp"
#include "support/scratch.hpp"

namespace wyrl::pipeline {
namespace {

// Builds a lock body in the same shape the tests search for after Acquire: a pid and a start time
// in Unix seconds.
std::string lockOf(long pid, int64_t started) {
  return "{\"pid\":" + std::to_string(pid) + ",\"started\":" + std::to_string(started) + "}";
}

// Sets both access and modification time, so a lock file can be made to look old.
void setMtime(const std::string& path, int64_t t) {
  struct utimbuf times {
    static_cast<time_t>(t), static_cast<time_t>(t)
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// A lock is stale only when strictly more than 3600 seconds old: now-3601 is stale, but now-3600
// is not. A valid nonzero "started" decides on its own. Otherwise the mtime decides, and an mtime
// of -1 never counts as stale.
TEST(MigrationLock, Staleness) {
  const int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::string content;
    int64_t mtime;
    bool stale;
  } cases[] = {
      {"59 minutes old", lockOf(1, now - 59 * 60), now, false},
      {"61 minutes old", lockOf(1, now - 61 * 60), now, true},
      {"exactly one hour", lockOf(1, now - 3600), now, false},
      {"one second past the hour", lockOf(1, now - 3601), now, true},
      {"started wins over an old mtime", lockOf(1, now - 60), now - 7200, false},
      {"invalid JSON, old mtime", "{\"pid\":", now - 7200, true},
      {"invalid JSON, recent mtime", "garbage", now - 60, false},
      {"started 0 judged by mtime", lockOf(1, 0), now - 7200, true},
      {"started of the wrong type judged by mtime", R"({"pid":1,"started":"yesterday"})",
       now - 7200, true},
      {"invalid JSON, no mtime", "garbage", -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lockIsStale(c.content, c.mtime, now), c.stale) << c.name;
  }
}

TEST(MigrationLock, HeldLockKeepsOthersOutUntilReleased) {
  testing::ScratchDir dir;
  const std::string path = dir.file("m.lock");
  // The outer result reports errors; the inner optional says whether this call took the lock.
  auto first = MigrationLock::Acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The lock file is created with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string content = testing::readFile(path);
  EXPECT_NE(content.find("\"pid\":" + std::to_string(::getpid())), std::string::npos) << content;

  // A second Acquire, even from the same process, is refused while the file exists.
  auto second = MigrationLock::Acquire(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(testing::readFile(path), content);  // a refused start leaves the lock alone

  (*first)->Release();
  // Release deletes the lock file.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  auto third = MigrationLock::Acquire(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
  // No stray candidate files beside the lock.
  third->reset();
  // Destroying the holder also leaves the directory empty, so no temporary candidate files stay
  // beside the lock.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MigrationLock, LockOfADeadRunIsTakenOverOnlyOnceStale) {
  testing::ScratchDir dir;
  const std::string path = dir.file("m.lock");
  const int64_t now = common::NowUnix();

  // At 59 minutes, age alone refuses the takeover and the file is untouched. At 61 minutes, the
  // lock is rewritten with this process's pid.
  dir.write("m.lock", lockOf(999999, now - 59 * 60));
  auto refused = MigrationLock::Acquire(path);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(testing::readFile(path), lockOf(999999, now - 59 * 60));

  dir.write("m.lock", lockOf(999999, now - 61 * 60));
  auto taken = MigrationLock::Acquire(path);
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->has_value());
  EXPECT_NE(testing::readFile(path).find("\"pid\":" + std::to_string(::getpid())),
            std::string::npos);

  // Unparsable content falls back to the mtime, and two hours makes it stale.
  dir.write("other.lock", "not json");
  setMtime(dir.file("other.lock"), now - 2 * 3600);
  auto byMtime = MigrationLock::Acquire(dir.file("other.lock"));
  ASSERT_TRUE(byMtime.has_value());
  EXPECT_TRUE(byMtime->has_value());
}

TEST(MigrationLock, ReleaseAndTouchLeaveASuccessorsLockAlone) {
  testing::ScratchDir dir;
  const std::string path = dir.file("m.lock");
  auto mine = MigrationLock::Acquire(path);
  ASSERT_TRUE(mine.has_value() && mine->has_value());
  // This run took longer than the staleness limit; another took over.
  const std::string successor = lockOf(424242, common::NowUnix());
  // The successor's content replaces ours, so Touch must not refresh it and Release must not
  // delete it.
  dir.write("m.lock", successor);
  (*mine)->Touch();
  EXPECT_EQ(testing::readFile(path), successor);
  (*mine)->Release();
  EXPECT_EQ(testing::readFile(path), successor);
}

TEST(MigrationLock, ConcurrentStartsTakeOverAStaleLockOnce) {
  testing::ScratchDir dir;
  const std::string path = dir.write("m.lock", lockOf(999999, common::NowUnix() - 2 * 3600));
  constexpr int kStarts = 6;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kStarts; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child closes its copy of the write end. Otherwise its own read would never see EOF
      // when the parent closes the pipe.
      char go;
      ::close(pipeFds[1]);
      (void)::read(pipeFds[0], &go, 1);  // all start together once the pipe closes
      auto lock = MigrationLock::Acquire(path);
      const bool acquired = lock.has_value() && lock->has_value();
      ::_exit(acquired ? 0 : 1);  // exits holding the lock (no release)
    }
    children.push_back(pid);
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++winners;
  }
  // Of six simultaneous starts against a two-hour-old lock, exactly one takes it over.
  EXPECT_EQ(winners, 1);
}

// A row whose files are named after their sessions; "broken" has no id.
Provider agentWithFiles(std::vector<std::string> files) {
  Provider p{};
  p.Name = "fake";
  p.ListRawFiles = [files](const types::Config&) -> Result<std::vector<types::Candidate>> {
    return types::CandidatesOf(files);
  };
  p.Redactor = [](const std::string&, const types::Config&,
                  common::ByteSink&) -> Result<types::RedactInfo> {
    // The redactor reports "own-id", so a test can tell whether migration replaces the id.
    return types::RedactInfo{"", "own-id"};
  };
  p.SessionIdentifier = [](const std::string& f) -> std::optional<std::string> {
    // The id is the base name up to its first dot; "broken.jsonl" gives no id at all.
    const std::string base = f.substr(f.rfind('/') + 1);
    if (base == "broken.jsonl") return std::nullopt;
    return base.substr(0, base.find('.'));
  };
  p.Uploads = {"raw-sync", "raw-backfill", "raw-hook", "raw-migration"};
  return p;
}

TEST(MigrateFileProvider, UploadsMissingLocalSessionsInChunksRefreshingTheLockAfterEach) {
  std::vector<std::string> files, missing;
  // 1003 numbered files plus broken at index 10. 1001 ids match, while "not-on-this-machine" and
  // broken match nothing. Chunks of 500 give 500, 500 and 1, each followed by a touch, sent in
  // file order.
  for (int i = 0; i < 1003; ++i) files.push_back("/s/" + std::to_string(i) + ".jsonl");
  files.insert(files.begin() + 10, "/s/broken.jsonl");
  for (int i = 0; i < 1001; ++i)
    missing.push_back(std::to_string(i));  // 1001 and 1002 already there
  missing.push_back("not-on-this-machine");
  const Provider p = agentWithFiles(files);

  std::vector<std::string> events;
  std::vector<std::string> sent;
  auto st = migrateFileProvider(
      p, missing, {},
      [&](const Provider&, const std::vector<types::Candidate>& chunk,
          const types::Redactor&) -> Status {
        events.push_back("upload " + std::to_string(chunk.size()));
        for (const auto& c : chunk) sent.push_back(c.Path);
        return {};
      },
      [&] { events.push_back("touch"); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(events, (std::vector<std::string>{"upload 500", "touch", "upload 500", "touch",
                                              "upload 1", "touch"}));
  ASSERT_EQ(sent.size(), 1001u);
  for (int i = 0; i < 1001; ++i)
    EXPECT_EQ(sent[static_cast<size_t>(i)], "/s/" + std::to_string(i) + ".jsonl");
}

TEST(MigrateFileProvider, FirstFailingChunkEndsTheProvider) {
  std::vector<std::string> files, missing;
  for (int i = 0; i < 1200; ++i) {
    files.push_back("/s/" + std::to_string(i) + ".jsonl");
    missing.push_back(std::to_string(i));
  }
  std::vector<std::string> events;
  int calls = 0;
  auto st = migrateFileProvider(
      agentWithFiles(files), missing, {},
      [&](const Provider&, const std::vector<types::Candidate>&, const types::Redactor&) -> Status {
        events.push_back("upload");
        // The second chunk fails, so no touch follows it, the 1200th file is never sent, and the
        // error comes back unchanged.
        if (++calls == 2) return fail("upload failed");
        return {};
      },
      [&] { events.push_back("touch"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upload failed");
  EXPECT_EQ(events, (std::vector<std::string>{"upload", "touch", "upload"}));
}

TEST(MigrateFileProvider, ArtifactsCarryTheIdTheServiceAskedFor) {
  const Provider p = agentWithFiles({"/s/abc.jsonl"});
  std::optional<types::RedactInfo> info;
  auto st = migrateFileProvider(
      p, {"abc"}, {},
      [&](const Provider&, const std::vector<types::Candidate>& chunk,
          const types::Redactor& redactor) -> Status {
        common::StringSink sink;
        // The redactor passed to upload reports the requested id "abc", not the provider's own
        // "own-id".
        auto r = redactor(chunk[0].Path, {}, sink);
        if (!r) return fail(r.error());
        info = *r;
        return {};
      },
      [] {});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->SessionID, "abc");
}

TEST(MigrateFileProvider, NothingMissingOrNothingLocalUploadsNothing) {
  int uploads = 0;
  const auto count = [&](const Provider&, const std::vector<types::Candidate>&,
                         const types::Redactor&) -> Status {
    ++uploads;
    return {};
  };
  Provider unlistable = agentWithFiles({});
  unlistable.ListRawFiles = [](const types::Config&) -> Result<std::vector<types::Candidate>> {
    return fail("must not be listed");
  };
  // With no missing ids, the provider is never listed; its ListRawFiles would fail.
  EXPECT_TRUE(migrateFileProvider(unlistable, {}, {}, count, [] {}));
  // broken cannot match "broken" because it yields no id.
  EXPECT_TRUE(migrateFileProvider(agentWithFiles({"/s/a.jsonl", "/s/broken.jsonl"}),
                                  {"b", "broken"}, {}, count, [] {}));
  // A row that cannot name its sessions migrates nothing.
  Provider anonymous = agentWithFiles({"/s/a.jsonl"});
  // Without SessionIdentifier, migration succeeds but uploads nothing.
  anonymous.SessionIdentifier = nullptr;
  EXPECT_TRUE(migrateFileProvider(anonymous, {"a"}, {}, count, [] {}));
  EXPECT_EQ(uploads, 0);
}

}  // namespace
}  // namespace wyrl::pipeline
