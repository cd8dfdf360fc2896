/*
 * Tests that loadConfig merges built-in defaults, settings.toml from the directory named by
 * WYRL_WYRLHAVEN_DIR, saved credentials and process-wide build values into one config. The fixture
 * points that directory and HOME into a scratch directory, so default paths can be checked against
 * h. Each test writes settings or saves credentials before it calls loadConfig. Later steps in a
 * test overwrite the same files. Process-wide build values are swapped for a scope and then
 * restored, so other tests see the values they started with.
 */
#include "internal/pipeline/config.hpp"

#include <gtest/gtest.h>

#include "internal/common/buildinfo.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"
#include "support/scratch.hpp"

namespace wyrl::pipeline {
namespace {

// Sets a process-wide build value for the scope.
class ScopedStaffDomain {
 public:
  // The previous domain is read before it is replaced, and the destructor writes it back, so later
  // tests see the original value.
  explicit ScopedStaffDomain(std::string d) : old_(buildinfo::StaffEmailDomain()) {
    buildinfo::SetStaffEmailDomain(std::move(d));
  }
  ~ScopedStaffDomain() { buildinfo::SetStaffEmailDomain(old_); }

 private:
  std::string old_;
};

class LoadConfigTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  // Members initialise in declaration order, so dir already exists when cfg and home ask it for
  // paths.
  testing::ScopedEnv cfg{"WYRL_WYRLHAVEN_DIR", dir.file("cfg")};
  testing::ScopedEnv home{"HOME", dir.file("home")};
  const std::string h = dir.file("home");

  void settings(const std::string& toml) { dir.write("cfg/settings.toml", toml); }
  credentials::Credentials login(const std::string& email, const std::string& token) {
    // The expiry is an hour ahead, so loadConfig has no reason to refresh the token; the Failures
    // test shows an expired token takes the refresh path.
    return {token, "rt", common::NowUnix() + 3600, email, "o", "O", "127.0.0.1:1", "cid"};
  }
};

TEST_F(LoadConfigTest, DefaultsWithoutSettingsOrLogin) {
  auto c = loadConfig();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->PrimaryURL, buildinfo::DefaultAPIURL());
  EXPECT_EQ(c->BearerToken, "");
  // With no settings file, the state-entry limit is 10000.
  EXPECT_EQ(c->MaxStateEntries, 10000);
  EXPECT_EQ(c->ClaudeSessionDirs, std::vector<std::string>{h + "/.claude/projects"});
  EXPECT_EQ(c->CodexSessionDir, h + "/.codex/sessions");
  EXPECT_EQ(c->CursorConfigDir, h + "/.config/Cursor/User");
  EXPECT_EQ(c->CursorDBPath, h + "/.config/Cursor/User/globalStorage/state.vscdb");
  EXPECT_EQ(c->CursorProjectsDir, h + "/.cursor/projects");
  EXPECT_EQ(c->CursorChatsDir, h + "/.cursor/chats");
  EXPECT_TRUE(c->ExtraEndpoints.empty());
  EXPECT_EQ(c->Hostname, platform::Hostname());
  EXPECT_EQ(c->CLIVersion, buildinfo::Version());
}

TEST_F(LoadConfigTest, SettingsAreResolved) {
  // Here max_state_entries = 0 falls back to 10000. The Claude array is trimmed and its blank
  // entries dropped, giving /a and /b. The Codex string is kept untrimmed as " /codex ". Allow and
  // deny lists keep "~" unexpanded.
  settings(R"([api]
url = "http://svc.example"
[collector]
max_state_entries = 0
[collector.claude]
session_dir = ["  /a  ", "", "   ", "/b"]
[collector.codex]
session_dir = " /codex "
[collector.cursor]
db_path = "/cursor.db"
[directories]
allowlist = ["~/work", "/x"]
denylist = ["~/work/private"]
)");
  ASSERT_TRUE(credentials::Save(login("me@x.example", "TOKEN")).has_value());
  auto c = loadConfig();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->PrimaryURL, "http://svc.example");
  EXPECT_EQ(c->BearerToken, "TOKEN");
  EXPECT_EQ(c->MaxStateEntries, 10000);
  EXPECT_EQ(c->ClaudeSessionDirs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(c->CodexSessionDir, " /codex ");
  EXPECT_EQ(c->CursorDBPath, "/cursor.db");
  EXPECT_EQ(c->DirectoryAllowlist, (std::vector<std::string>{"~/work", "/x"}));
  EXPECT_EQ(c->DirectoryDenylist, (std::vector<std::string>{"~/work/private"}));

  // This overwrites the file. A limit of 5 is kept as given, and an array of only blanks falls
  // back to the default Claude directory.
  settings(
      "[collector]\nmax_state_entries = 5\n[collector.claude]\nsession_dir = [\"\", \"  \"]\n");
  c = loadConfig();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->MaxStateEntries, 5);
  EXPECT_EQ(c->ClaudeSessionDirs, std::vector<std::string>{h + "/.claude/projects"});

  // The override is process-wide. It is restored before the assertions, so a failing ASSERT cannot
  // leak it into other tests.
  const std::string old = buildinfo::APIURLOverride();
  buildinfo::SetAPIURLOverride("http://compose:8000");
  c = loadConfig();
  buildinfo::SetAPIURLOverride(old);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->PrimaryURL, "http://compose:8000");
}

TEST_F(LoadConfigTest, Failures) {
  // A number where a string or array is expected fails the whole load, and the error is prefixed
  // "loading settings".
  settings("[collector.claude]\nsession_dir = 3\n");
  auto c = loadConfig();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "loading settings: session_dir must be a string or array of strings");

  settings("");
  auto stale = login("me@x.example", "T");
  // An expired token with no Clerk domain makes the refresh fail, and loadConfig reports it
  // instead of returning an empty token.
  stale.ExpiresAt = 0;
  stale.ClerkDomain = "";
  ASSERT_TRUE(credentials::Save(stale).has_value());
  c = loadConfig();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "refreshing auth token: credentials missing Clerk OAuth configuration; run wyrl auth");
}

TEST_F(LoadConfigTest, StaffGetTheirDevProfilesAsExtraEndpoints) {
  ScopedStaffDomain staff("corp.example");
  settings(R"([[dev.extra_endpoints]]
name = "staging"
url = "http://staging.example"
[[dev.extra_endpoints]]
name = "qa"
url = "http://qa.example"
)");
  ASSERT_TRUE(credentials::SaveProfile("staging", login("me@corp.example", "S-TOKEN")).has_value());

  // The staff match ignores case but needs the exact domain after "@". So "notcorp.example" and
  // "corp.example.org" do not count as staff.
  struct Case {
    std::string email;
    bool staff;
  } cases[] = {
      {"Me@CORP.Example", true},
      {"me@corp.example", true},
      {"me@notcorp.example", false},
      {"me@corp.example.org", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.email);
    ASSERT_TRUE(credentials::Save(login(k.email, "PRIMARY")).has_value());
    // The logger is opened for each load so the fallback warning for qa reaches cfg/wyrl.log,
    // which is checked after the loop.
    ASSERT_TRUE(logger::Init(logger::Level::Info).has_value());
    auto c = loadConfig();
    logger::Close();
    ASSERT_TRUE(c.has_value()) << c.error().message();
    if (!k.staff) {
      EXPECT_TRUE(c->ExtraEndpoints.empty());
      continue;
    }
    // Endpoints follow settings order. staging uses its saved profile token; qa has none and takes
    // the primary token.
    ASSERT_EQ(c->ExtraEndpoints.size(), 2u);
    EXPECT_EQ(c->ExtraEndpoints[0].URL, "http://staging.example");
    EXPECT_EQ(c->ExtraEndpoints[0].BearerToken, "S-TOKEN");
    EXPECT_EQ(c->ExtraEndpoints[0].Profile, "staging");
    // No login for qa: the primary token, and a warning.
    EXPECT_EQ(c->ExtraEndpoints[1].URL, "http://qa.example");
    EXPECT_EQ(c->ExtraEndpoints[1].BearerToken, "PRIMARY");
    EXPECT_EQ(c->ExtraEndpoints[1].Profile, "qa");
  }
  EXPECT_NE(testing::readFile(dir.file("cfg/wyrl.log"))
                .find("could not load credentials for dev profile, falling back to primary token "
                      "profile=qa err=not authenticated for profile \"qa\""),
            std::string::npos);

  // An empty staff domain gives no extra endpoints, even to a corp.example login.
  ScopedStaffDomain nobody("");
  ASSERT_TRUE(credentials::Save(login("me@corp.example", "PRIMARY")).has_value());
  auto c = loadConfig();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->ExtraEndpoints.empty());
}

}  // namespace
}  // namespace wyrl::pipeline
