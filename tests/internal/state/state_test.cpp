/*
 * Tests the state.json store kept in the config directory. The fixture points WYRL_WYRLHAVEN_DIR
 * at a fresh cfg folder for each test, so every test starts without a file. The setters read the
 * file, change one field and write it back, keeping the fields they did not touch. When the JSON
 * is unreadable, the setters fail and leave the file as it was, while the lenient readers return
 * empty values. A forked-process test checks that concurrent writers and readers end up sharing
 * one stored salt.
 */
#include "internal/state/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "internal/common/timeutil.hpp"
#include "support/scratch.hpp"

namespace wyrl::state {
namespace {

class StateTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  // dir is declared before env, so it is constructed first and dir.file is usable in env's
  // initialiser.
  testing::ScopedEnv env{"WYRL_WYRLHAVEN_DIR", dir.file("cfg")};
  std::string path() const { return dir.file("cfg/state.json"); }
};

// Save indents by two spaces, writes no trailing newline and leaves out InstalledAt when it is
// zero and StatsMode when it is unset. An explicit false is still written, under the key
// ingest_mode, and the file gets mode 0600.
TEST_F(StateTest, MissingFileIsZeroStateAndSaveWritesIndentedOmittingZeros) {
  auto s = Load();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->InstalledAt, 0);
  EXPECT_FALSE(s->StatsMode.has_value());

  State st;
  st.InstalledAt = 1700000000;
  st.StatsMode = false;
  ASSERT_TRUE(Save(st).has_value());
  EXPECT_EQ(testing::readFile(path()), "{\n  \"installed_at\": 1700000000,\n  \"ingest_mode\": false\n}");
  struct stat info;
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// EnsureInstalledAt fills in installed_at with the current time and rewrites providers,
// ingest_mode and the salt unchanged.
TEST_F(StateTest, EnsureInstalledAtKeepsEverythingElse) {
  dir.write("cfg/state.json",
            R"({"providers":{"claude":{"last_synced_at":5,"last_synced_at_by_dir":{"/a":6}}},)"
            R"("ingest_mode":true,"project_hash_salt":"abc","unknown":1})");
  int64_t before = common::NowUnix();
  ASSERT_TRUE(EnsureInstalledAt().has_value());
  auto s = Load();
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(s->InstalledAt, before);
  EXPECT_EQ(s->Providers["claude"].LastSyncedAt, 5);
  EXPECT_EQ(s->Providers["claude"].LastSyncedAtByDir["/a"], 6);
  EXPECT_EQ(s->StatsMode, std::optional<bool>(true));
  EXPECT_EQ(s->ProjectHashSalt, "abc");
  // A second call leaves the recorded time alone.
  dir.write("cfg/state.json", R"({"installed_at": 12})");
  ASSERT_TRUE(EnsureInstalledAt().has_value());
  // A recorded nonzero time is kept, not replaced by now.
  EXPECT_EQ(Load()->InstalledAt, 12);
}

TEST_F(StateTest, InvalidJsonFailsEveryOperationButTheLenientOnes) {
  dir.write("cfg/state.json", "{broken");
  EXPECT_FALSE(Load().has_value());
  EXPECT_FALSE(EnsureInstalledAt().has_value());
  EXPECT_FALSE(SetStatsMode(true).has_value());
  EXPECT_FALSE(SetUpdateCheckedAt(1).has_value());
  // The pair is (mode, recorded). An unreadable file reports (false, false), and the salt comes
  // back empty without the file being overwritten.
  EXPECT_EQ(StatsModeCached(), std::make_pair(false, false));
  EXPECT_EQ(ProjectHashSalt(), "");
  EXPECT_EQ(testing::readFile(path()), "{broken");
  // A known field with the wrong type also fails Load.
  dir.write("cfg/state.json", R"({"installed_at": "yesterday"})");
  EXPECT_FALSE(Load().has_value());
}

TEST_F(StateTest, StatsModeAndSalt) {
  EXPECT_EQ(StatsModeCached(), std::make_pair(false, false));
  ASSERT_TRUE(SetStatsMode(false).has_value());
  EXPECT_EQ(StatsModeCached(), std::make_pair(false, true));
  ASSERT_TRUE(SetStatsMode(true).has_value());
  EXPECT_EQ(StatsModeCached(), std::make_pair(true, true));

  // The first call creates and stores 32 lowercase hex characters, and later calls return the
  // stored value.
  std::string salt = ProjectHashSalt();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ProjectHashSalt(), salt);
}

// Processes that ask for the salt at once (hooks, syncs, their children),
// while others change other fields, all get the one salt that is stored.
TEST_F(StateTest, ConcurrentProcessesShareOneSalt) {
  constexpr int kProcs = 8;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    // Each child changes other fields while asking for the salt, and it ends with _exit so that
    // gtest teardown and exit handlers do not run in the child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string salt;
      for (int round = 0; round < 20; ++round) {
        (void)SetStatsMode(round % 2 == 0);
        (void)SetUpdateCheckedAt(round + 1);
        if (salt.empty()) salt = ProjectHashSalt();
      }
      dir.write("out/" + std::to_string(i), salt);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    // A nonzero status or a death by signal fails the test before the salts are compared.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::set<std::string> salts;
  for (int i = 0; i < kProcs; ++i)
    salts.insert(testing::readFile(dir.file("out/" + std::to_string(i))));
  ASSERT_EQ(salts.size(), 1u);
  EXPECT_EQ(salts.begin()->size(), 32u);
  EXPECT_EQ(ProjectHashSalt(), *salts.begin());
}

TEST(StateSalt, UnsavableSaltIsEmptyEveryTime) {
  testing::ScratchDir dir;
  testing::ScopedEnv env("WYRL_WYRLHAVEN_DIR", dir.file("ro"));
  ASSERT_EQ(::mkdir(dir.file("ro").c_str(), 0500), 0);
  // Mode 0500 blocks writes only for users without override rights, so the test is skipped when
  // writing still works.
  if (::access(dir.file("ro").c_str(), W_OK) == 0) GTEST_SKIP() << "running with write access everywhere";
  EXPECT_EQ(ProjectHashSalt(), "");
  // Both calls are empty, so a salt that cannot be stored is never handed out.
  EXPECT_EQ(ProjectHashSalt(), "");
}

}  // namespace
}  // namespace wyrl::state
