/*
 * Tests the credential store in a fresh scratch config directory that WYRL_WYRLHAVEN_DIR points
 * at. It covers loading and its error messages, the exact JSON written and its 0600 mode,
 * per-profile files, expiry checks, and the cross-process file lock with a deadline. It also
 * covers ReservedWrite, which takes disk space in a temporary file first and replaces the target
 * only on Commit.
 */
#include "internal/credentials/credentials.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "support/scratch.hpp"

namespace wyrl::credentials {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  // Declared after dir because members initialise in declaration order, so dir must exist before
  // dir.file is called here.
  testing::ScopedEnv env{"WYRL_WYRLHAVEN_DIR", dir.file("cfg")};
};

TEST_F(CredentialsTest, MissingFilesAreNotAuthenticated) {
  auto c = Load();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(is(c.error(), ErrNotAuthenticated));
  EXPECT_EQ(c.error().message(), "not authenticated \u2014 run 'wyrl auth' to log in");
  // The profile name is quoted with escapes in the first part of the message but appears raw
  // inside the suggested command.
  auto p = LoadProfile("stag\"ing");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "not authenticated for profile \"stag\\\"ing\" \u2014 run 'wyrl auth-dev --profile "
            "stag\"ing'");
}

TEST_F(CredentialsTest, RoundTripExactFormatAndMode) {
  // The aggregate order sets the fields, as the expected JSON shows: access token, refresh token,
  // expiry, email, org id, org name, domain, OAuth client id.
  Credentials c{"at", "rt", 1700000000, "", "org", "", "clerk.example", "client"};
  ASSERT_TRUE(Save(c).has_value());
  const std::string path = dir.file("cfg/credentials.json");
  // Fields are written in that order with a two-space indent, empty strings included, and no
  // trailing newline.
  EXPECT_EQ(testing::readFile(path),
            "{\n  \"access_token\": \"at\",\n  \"refresh_token\": \"rt\",\n  \"expires_at\": "
            "1700000000,\n  \"email\": \"\",\n  \"org_id\": \"org\",\n  \"org_name\": \"\",\n  "
            "\"clerk_domain\": \"clerk.example\",\n  \"oauth_client_id\": \"client\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = Load();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->AccessToken, "at");
  EXPECT_EQ(back->ExpiresAt, 1700000000);
  EXPECT_EQ(back->OrgID, "org");
  EXPECT_EQ(back->OAuthClientID, "client");

  ASSERT_TRUE(SaveProfile("dev", c).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.file("cfg/credentials-dev.json")));
  // Deleting twice succeeds, so a missing file is not an error.
  ASSERT_TRUE(Delete().has_value());
  ASSERT_TRUE(Delete().has_value());
  EXPECT_FALSE(Load().has_value());
  // No temporary files left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.file("cfg"))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(CredentialsTest, CorruptFileIsADecodingErrorNotNotAuthenticated) {
  // A wrong JSON type is a decoding error distinct from ErrNotAuthenticated, so a broken file is
  // told apart from an absent one.
  dir.write("cfg/credentials.json", "{\"access_token\": 5}");
  auto c = Load();
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(is(c.error(), ErrNotAuthenticated));
}

TEST_F(CredentialsTest, ExpiresInLessThan) {
  Credentials c;
  // A default Credentials has ExpiresAt 0, which counts as already expiring.
  EXPECT_TRUE(c.ExpiresInLessThan(std::chrono::minutes(5)));  // zero expiry
  // 299 and 301 seconds sit either side of the 300-second window.
  c.ExpiresAt = common::NowUnix() + 299;
  EXPECT_TRUE(c.ExpiresInLessThan(std::chrono::minutes(5)));
  c.ExpiresAt = common::NowUnix() + 301;
  EXPECT_FALSE(c.ExpiresInLessThan(std::chrono::minutes(5)));
}

TEST_F(CredentialsTest, LockExcludesOtherProcesses) {
  // The child holds the lock for a while and leaves a mark; the parent's
  // locked action must see the mark, i.e. it ran only after the child's.
  const std::string mark = dir.file("mark");
  // The pipe tells the parent that the child already holds the lock, so the parent's
  // WithDefaultLock must wait out the child's 300 ms sleep before it can see the mark.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    (void)WithDefaultLock([&]() -> Status {
      char b = 1;
      (void)!write(ready[1], &b, 1);
      usleep(300 * 1000);
      FILE* f = fopen(mark.c_str(), "w");
      if (f) fclose(f);
      return {};
    });
    // _exit ends the forked child without running the copied process's exit handlers and static
    // destructors.
    _exit(0);
  }
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  bool sawMark = false;
  ASSERT_TRUE(WithDefaultLock([&]() -> Status {
                sawMark = std::filesystem::exists(mark);
                return {};
              }).has_value());
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(sawMark);
}

TEST_F(CredentialsTest, LockWaitEndsAtTheDeadline) {
  using std::chrono::steady_clock;
  std::filesystem::create_directories(dir.file("cfg"));
  // A second open file is a second holder as far as flock is concerned.
  int other =
      open(dir.file("cfg/credentials.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  bool ran = false;
  auto action = [&]() -> Status {
    ran = true;
    return {};
  };
  // With credentials.json.lock held through another descriptor, the wait ends at the 200 ms
  // deadline with ErrLockTimeout and the action never runs.
  auto st = WithDefaultLock(action, steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrLockTimeout));
  EXPECT_FALSE(ran);
  // The dev profile has its own lock file, so it is not blocked by the default one.
  st = WithProfileLock("dev", action, steady_clock::now() + std::chrono::milliseconds(200));
  EXPECT_TRUE(st.has_value()) << "another file's lock is not this one";
  EXPECT_TRUE(ran);

  // A free lock is taken even when the deadline has already passed.
  ran = false;
  ASSERT_EQ(flock(other, LOCK_UN), 0);
  st = WithDefaultLock(action, steady_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(ran);
  close(other);
}

TEST_F(CredentialsTest, ReservedWriteTakesItsSpaceFirstAndReplacesOnlyOnCommit) {
  const std::string path = dir.file("cfg/credentials.json");
  // Temporaries sit beside the target as .credentials.json.tmp- followed by a suffix, so they can
  // be found by that prefix.
  auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("cfg"))) {
      if (e.path().filename().string().starts_with(".credentials.json.tmp-"))
        out.push_back(e.path());
    }
    return out;
  };
  ASSERT_TRUE(Save(Credentials{"old", "r0", 1, "", "", "", "d", "c"}).has_value());
  const std::string before = testing::readFile(path);
  {
    auto w = Reserve();
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(w->target(), path);
    auto tmp = temporaries();
    ASSERT_EQ(tmp.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(tmp[0].c_str(), &st), 0);
    // st_blocks counts 512-byte units, so this checks that the space was really allocated, not
    // just that a file size was set.
    EXPECT_GE(static_cast<off_t>(st.st_blocks) * 512, ReservedWrite::kReservedBytes);
  }
  EXPECT_EQ(testing::readFile(path), before) << "dropped unused: the stored file is untouched";
  EXPECT_TRUE(temporaries().empty());

  const Credentials next{"new", "r1", 2, "e@x", "o", "O", "d", "c"};
  auto w = Reserve();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->Commit(next).has_value());
  EXPECT_EQ(testing::readFile(path), Encode(next));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 07777 also checks that the setuid, setgid and sticky bits are clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_FALSE(w->Commit(next).has_value()) << "a reservation is used once";

  auto p = ReserveProfile("dev");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->Commit(next).has_value());
  EXPECT_EQ(LoadProfile("dev")->AccessToken, "new");
  // ReserveProfile validates the profile name too.
  EXPECT_FALSE(ReserveProfile("../x").has_value());
}

TEST_F(CredentialsTest, ReservedWriteReleasesItsDescriptorAndTemporaryWhateverItsEnd) {
  // Lists the descriptors in /proc/self/fd, sorted so two snapshots compare equal regardless of
  // listing order.
  const auto openDescriptors = [] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("cfg")))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const Credentials next{"new", "r1", 2, "e@x", "o", "O", "d", "c"};
  ASSERT_TRUE(Save(next).has_value());
  const auto files = entries();
  const auto descriptors = openDescriptors();
  {
    auto a = Reserve();
    auto b = Reserve();
    ASSERT_TRUE(a.has_value() && b.has_value());
    *a = std::move(*b);  // a's own reservation is given up
    // Move construction passes the reservation on. After the move-assignment, this commit and the
    // unused reservation dropped below, the directory listing and descriptor set must match the
    // snapshots taken before.
    ReservedWrite moved(std::move(*a));
    ASSERT_TRUE(moved.Commit(next).has_value());
    EXPECT_FALSE(a->Commit(next).has_value()) << "a moved-from reservation holds nothing";
  }
  {
    auto dropped = Reserve();
    ASSERT_TRUE(dropped.has_value());
  }
  // Any leftover temporary from the move-assignment, the commit or the dropped reservation would
  // show up here.
  EXPECT_EQ(entries(), files);
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(CredentialsTest, ProfileNamesCannotLeaveTheConfigDirectory) {
  Credentials c{"at", "rt", 1, "", "", "", "d", "c"};
  // Path separators, parent references and an embedded NUL are all rejected. The NUL string is
  // built with an explicit length so the byte reaches the check.
  const std::string bads[] = {"../../escape", "a/b", std::string("a\0b", 3)};
  for (const std::string& bad : bads) {
    auto st = SaveProfile(bad, c);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().message(), "invalid profile name " + common::Quote(bad));
    EXPECT_FALSE(LoadProfile(bad).has_value());
    EXPECT_FALSE(DeleteProfile(bad).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("escape.json")));
  // Dots and dashes alone are allowed, so the check does not forbid every '.'.
  EXPECT_TRUE(SaveProfile("dev.eu-1", c).has_value());
}

}  // namespace
}  // namespace wyrl::credentials
