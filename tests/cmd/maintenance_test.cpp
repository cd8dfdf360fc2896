/*
 * Tests the maintenance commands: path shortening, frontend-to-API URL suggestions, recognition of
 * the program's own file names, removal of its directory, and uninstall. The pure helpers run
 * against tables of cases. removeWyrlhavenDir runs in a fixture that points HOME into a scratch
 * tree, and plantOwn fills a directory with the program's files so each test can check which files
 * go and which stay. RunUninstall runs once per package-manager method with HOME, XDG_CONFIG_HOME
 * and WYRL_WYRLHAVEN_DIR redirected, and its captured stdout is matched against the expected plan
 * and closing text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cmd/commands.hpp"
#include "support/scratch.hpp"

namespace wyrl::cmd {
namespace {

namespace fs = std::filesystem;

// The third case shows the replacement works on raw text: a path whose next letters continue
// home's last segment keeps those letters after the tilde. An empty home leaves every path
// unchanged.
TEST(Tildify, ShortensAPlainTextPrefixOfHome) {
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  } cases[] = {
      {"/home/ann/.config/wyrlhaven", "/home/ann", "~/.config/wyrlhaven"},
      {"/home/ann", "/home/ann", "~"},
      // A text prefix, not a path prefix: the letters after home stay.
      {"/home/ann2/x", "/home/ann", "~2/x"},
      {"/srv/ann/x", "/home/ann", "/srv/ann/x"},
      {"/home/ann/x", "", "/home/ann/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tildify(c.path, c.home), c.want) << c.path;
}

// Each row maps a frontend host, with its port where given, to the API base to suggest. The cases
// show that the URL is trimmed and lower-cased before matching, that a trailing path or slash
// still matches, and that a URL already on an API host gets an empty suggestion.
TEST(FrontendURLSuggestion, FirstMatchingRowOfTheLowerCasedTrimmedURL) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"app.staging.example.com", "https://api.staging.example.com"},
      {"app.example.com", "https://api.example.com"},
      {"localhost:5173", "http://localhost:4000"},
      {"127.0.0.1:5173", "http://localhost:4000"},
  };
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"  https://APP.Staging.Example.com/dashboard ", "https://api.staging.example.com"},
      {"https://app.example.com", "https://api.example.com"},
      {"http://localhost:5173/", "http://localhost:4000"},
      {"http://127.0.0.1:5173", "http://localhost:4000"},
      {"http://localhost:4000", ""},
      {"https://api.example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(frontendURLSuggestion(c.url, rows), c.want) << c.url;
}

// Each name is checked in both modes: configOnly is the answer with data excluded, withData with
// it included. Config, state, credentials and lock files and their dotted temp copies count in
// both modes. Logs, per-agent upload state, sync locks and their numbered .tmp copies count only
// with data. Near misses count in neither: a backup suffix, an empty profile name, an unknown
// agent, a temp suffix shorter than the six characters of the accepted ones, or a temp copy of a
// foreign name.
TEST(IsWyrlhavenEntry, OnlyTheProgramsOwnNames) {
  struct Case {
    const char* name;
    bool configOnly;
    bool withData;
  } cases[] = {
      {"settings.toml", true, true},
      {"settings.example.toml", true, true},
      {"state.json", true, true},
      {"state.json.lock", true, true},
      {"credentials.json", true, true},
      {"credentials-staging.json", true, true},
      {"credentials-staging.json.lock", true, true},
      {"update.lock", true, true},
      {".credentials.json.tmp-a1B2c3", true, true},
      {".state.json.tmp-Zz9yy8", true, true},
      {"wyrl.log", false, true},
      {"wyrl.log.1", false, true},
      {".claude-raw-upload-state.json", false, true},
      {".codex-sync.lock", false, true},
      // Each agent's files, as its trackers and the sync name them.
      {".codex-raw-upload-state.json", false, true},
      {".cursor-raw-upload-state.json", false, true},
      {".claude-statusline-raw-upload-state.json", false, true},
      {".cursor-agentkv-upload-state.json", false, true},
      {".codex-hook-upload-state.json", false, true},
      {".claude-sync.lock", false, true},
      {".cursor-sync.lock", false, true},
      {".raw-logs-migration.lock", false, true},
      {".cursor-agentkv-upload-state.json.77.tmp", false, true},
      {".fake-raw-upload-state.json", false, false},
      {".claude-statusline.lock", false, false},
      {".raw-logs-migration.lock.4242.tmp", false, true},
      {".wyrl.log.tmp-abcdef", false, true},
      // Everything else belongs to someone else.
      {"credentials-.json", false, false},
      {"credentials.json.bak", false, false},
      {".credentials.json.tmp-abc", false, false},
      {".notes.txt.tmp-abcdef", false, false},
      {"settings.toml~", false, false},
      {"state.json.4242.tmp.old", false, false},
      {".bashrc", false, false},
      {"wyrl", false, false},
      {"uploads-raw", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWyrlhavenEntry(c.name, false), c.configOnly) << c.name;
    EXPECT_EQ(isWyrlhavenEntry(c.name, true), c.withData) << c.name << " (with data)";
  }
}

// Members are initialised in declaration order, so scratch exists before home is derived from it,
// and home exists before homeEnv sets HOME to it.
class RemoveWyrlhavenDirTest : public ::testing::Test {
 protected:
  testing::ScratchDir scratch;
  std::string home = scratch.file("home");
  testing::ScopedEnv homeEnv{"HOME", home};

  // HOME must exist as a directory, both for the test that uses it as the program directory and as
  // the parent of .config.
  void SetUp() override { fs::create_directories(home); }

  // The program's files of a directory that is also the data directory.
  void plantOwn(const std::string& dir) {
    // scratch.write takes paths relative to the scratch root, so dir is converted to that form
    // first.
    const std::string rel = fs::relative(dir, scratch.path()).string();
    for (const char* f : {"settings.toml", "settings.example.toml", "state.json", "state.json.lock",
                          "credentials.json", "wyrl.log", "wyrl.log.1",
                          ".claude-raw-upload-state.json", ".credentials.json.tmp-Ab12Cd"}) {
      scratch.write(rel + "/" + f, "x");
    }
    // This body carries the token fields of a real profile login. The first removal test adds
    // files with the same naming pattern but other content, and expects them to be kept.
    scratch.write(rel + "/credentials-dev.json",
                  R"({"access_token": "a", "refresh_token": "r", "expires_at": 1, "email": "e"})");
    scratch.write(rel + "/credentials-dev.json.lock", "");
    // Nested data subtrees, so the tests can check that whole directories go with data and stay
    // without it.
    scratch.write(rel + "/uploads-raw/claude/batch.tar", "x");
    scratch.write(rel + "/claude/statusline/s.jsonl", "x");
    scratch.write(rel + "/cursor/vscdb-only/marker", "x");
  }
};

// Besides the planted files, the shared directory holds the user's own files, one of them inside
// claude/, plus two credentials-*.json files whose content is not this program's. All five must
// survive, while cursor/, which held only planted files, disappears.
TEST_F(RemoveWyrlhavenDirTest, KeepsEverythingThatIsNotTheProgramsAndTheDirectoryHoldingIt) {
  const std::string dir = scratch.file("shared");
  plantOwn(dir);
  scratch.write("shared/notes.txt", "mine");
  scratch.write("shared/projects/app/main.c", "int main;");
  scratch.write("shared/claude/my-notes.md", "mine");
  // Named like a dev profile's login, but another program's file.
  scratch.write("shared/credentials-aws.json",
                R"({"aws_access_key_id": "AKIA", "refresh_token": "r"})");
  scratch.write("shared/credentials-ci.json", "not json");

  ASSERT_TRUE(removeWyrlhavenDir(dir, true));

  std::vector<std::string> left;
  // Only regular files are listed, so directories emptied by the removal do not show up. Sorting
  // makes the comparison independent of iteration order.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) left.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"claude/my-notes.md", "credentials-aws.json",
                                      "credentials-ci.json", "notes.txt", "projects/app/main.c"}));
  EXPECT_FALSE(fs::exists(dir + "/cursor"));
}

TEST_F(RemoveWyrlhavenDirTest, WithoutDataTheLogAndUploadStateStay) {
  const std::string dir = scratch.file("cfg");
  plantOwn(dir);
  // With data off, credentials go, including the dev profile's file, while the log and the upload
  // batch stay.
  ASSERT_TRUE(removeWyrlhavenDir(dir, false));
  EXPECT_FALSE(fs::exists(dir + "/credentials.json"));
  EXPECT_FALSE(fs::exists(dir + "/credentials-dev.json"));
  EXPECT_TRUE(fs::exists(dir + "/wyrl.log"));
  EXPECT_TRUE(fs::exists(dir + "/uploads-raw/claude/batch.tar"));
}

TEST_F(RemoveWyrlhavenDirTest, RemovesTheDirectoryWhenOnlyTheProgramsFilesWereThere) {
  const std::string dir = scratch.file("home/.config/wyrlhaven");
  plantOwn(dir);
  // Nothing else was in the directory, so it is removed itself, but its parent .config stays.
  ASSERT_TRUE(removeWyrlhavenDir(dir, true));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(home + "/.config"));
}

TEST_F(RemoveWyrlhavenDirTest, NeverRemovesTheHomeDirectoryEvenWhenEmptied) {
  // Home serves as the program directory here: its contents go but the directory is kept even
  // though it ends up empty.
  plantOwn(home);
  ASSERT_TRUE(removeWyrlhavenDir(home, true));
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(RemoveWyrlhavenDirTest, AMissingDirectoryIsAlreadyGone) {
  // A path that does not exist counts as success.
  EXPECT_TRUE(removeWyrlhavenDir(scratch.file("nowhere"), true));
}

// A package manager's executable stays where it is, and its own removal
// command is named in the plan and at the end.
TEST(RunUninstall, LeavesAPackageManagersExecutableToIt) {
  struct Case {
    const char* method;
    const char* plan;
    const char* closing;
  };
  // For each method, the plan line under the config/state directory must name the package
  // manager's own removal command. The output must end with that command followed by the final
  // sentence.
  const Case cases[] = {
      {"apt", "  \u2022 wyrl binary: managed by apt (run sudo apt remove wyrl to remove it)\n",
       "wyrl was installed via apt. To remove the binary, run:\n  sudo apt remove wyrl\n"},
      {"npm",
       "  \u2022 wyrl binary: managed by npm (run npm uninstall -g @wyrlhaven/cli to remove it)\n",
       "wyrl was installed via npm. To remove the binary, run:\n"
       "  npm uninstall -g @wyrlhaven/cli\n"},
      {"brew", "  \u2022 wyrl binary: managed by Homebrew (run brew uninstall to remove it)\n",
       "wyrl was installed via Homebrew. To remove the binary, run:\n  brew uninstall wyrl\n"},
  };
  // Each case gets its own scratch tree and environment, so one method's removal cannot affect the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    testing::ScratchDir scratch;
    testing::ScopedEnv home("HOME", scratch.file("home"));
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", scratch.file("home/.config"));
    testing::ScopedEnv dir("WYRL_WYRLHAVEN_DIR", scratch.file("wyrlhaven"));
    scratch.write("wyrlhaven/settings.toml", "");
    // The running executable's path is read before the call, so the test can check afterwards that
    // uninstall left it in place.
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    ::testing::internal::CaptureStdout();
    const Status r = RunUninstall(true, c.method);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(printed.find(std::string("config/state directory: ") + scratch.file("wyrlhaven") +
                           "\n" + c.plan + "\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(printed.ends_with(std::string(c.closing) +
                                  "\nWyrlhaven has been removed from your system.\n"))
        << printed;
    // No binary-removal step may be printed when a package manager owns the executable.
    EXPECT_EQ(printed.find("Removing wyrl binary"), std::string::npos) << printed;
    EXPECT_TRUE(fs::exists(self));
    EXPECT_FALSE(fs::exists(scratch.file("wyrlhaven/settings.toml")));
  }
}

}  // namespace
}  // namespace wyrl::cmd
