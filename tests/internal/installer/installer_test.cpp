#include "internal/installer/installer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch.hpp"

namespace wyrl::installer {
namespace {

TEST(DetectFromPath, JudgesThePathText) {
  struct Case {
    const char* name;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"global npm install", "/usr/lib/node_modules/@wyrlhaven/cli/bin/wyrl", "npm"},
      {"windows npm install", "C:\\Users\\me\\AppData\\Roaming\\npm\\node_modules\\wyrl\\wyrl.exe",
       "npm"},
      {"homebrew formula", "/opt/homebrew/Cellar/wyrl/1.2.3/bin/wyrl", "brew"},
      {"homebrew cask", "/usr/local/Caskroom/wyrl/1.2.3/wyrl", "brew"},
      {"windows cask path", "D:\\Caskroom\\wyrl\\wyrl.exe", "brew"},
      {"cellar without slashes is a name", "/home/me/Cellar-wyrl/wyrl", "manual"},
      {"plain install", "/usr/local/bin/wyrl", "manual"},
      {"empty path", "", "manual"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectFromPath(c.path), c.want) << c.name;
}

TEST(DetectFromPath, ALinkIsJudgedByItsTarget) {
  testing::ScratchDir dir;
  namespace fs = std::filesystem;
  const std::string npmTarget = dir.write("lib/node_modules/wyrl/bin/wyrl", "x");
  const std::string brewTarget = dir.write("Cellar/wyrl/1.0.0/bin/wyrl", "x");
  const std::string plainTarget = dir.write("opt/wyrl", "x");
  fs::create_directories(dir.file("bin"));
  fs::create_directories(dir.file("node_modules/.bin"));
  fs::create_symlink(npmTarget, dir.file("bin/wyrl-npm"));
  fs::create_symlink(brewTarget, dir.file("bin/wyrl-brew"));
  // A link that merely sits in a package manager's directory, pointing at a
  // hand-installed binary, is a manual install.
  fs::create_symlink(plainTarget, dir.file("node_modules/.bin/wyrl"));

  EXPECT_EQ(DetectFromPath(dir.file("bin/wyrl-npm")), "npm");
  EXPECT_EQ(DetectFromPath(dir.file("bin/wyrl-brew")), "brew");
  EXPECT_EQ(DetectFromPath(dir.file("node_modules/.bin/wyrl")), "manual");
}

// dpkg's database is a directory of "<package>.list" files, one path a line.
TEST(DetectFromPath, AnExecutableInTheSystemBinDirectoryOwnedByDpkgIsApt) {
  struct Case {
    const char* name;
    const char* path;
    std::vector<std::pair<const char*, const char*>> lists;
    const char* want;
  };
  const char* ours = "/.\n/usr\n/usr/bin\n/usr/bin/wyrl\n/usr/share/doc/wyrl\n";
  const std::vector<Case> cases = {
      {"our Debian package", "/usr/bin/wyrl", {{"wyrl.list", ours}}, "apt"},
      {"multi-arch list name", "/usr/bin/wyrl", {{"wyrl:amd64.list", ours}}, "apt"},
      {"a package named after it",
       "/usr/bin/wyrl",
       {{"coreutils.list", "/usr/bin/ls\n"}, {"wyrl-cli.list", "/usr/bin/wyrl"}},
       "apt"},
      {"a package whose name only begins like it",
       "/usr/bin/wyrl",
       {{"wyrlish.list", "/usr/bin/wyrl\n"}},
       "manual"},
      {"split-usr /bin", "/bin/wyrl", {{"wyrl.list", "/bin\n/bin/wyrl\n"}}, "apt"},
      {"copied by hand into /usr/bin",
       "/usr/bin/wyrl",
       {{"coreutils.list", "/usr/bin/ls\n/usr/bin\n"}},
       "manual"},
      {"only a longer name is listed",
       "/usr/bin/wyrl",
       {{"wyrl.list", "/usr/bin/wyrl-helper\n/usr/bin/wyrl.bak\n"}},
       "manual"},
      {"no database", "/usr/bin/wyrl", {}, "manual"},
      {"listed, but not a file of /usr/bin",
       "/usr/local/bin/wyrl",
       {{"wyrl.list", "/usr/local/bin/wyrl\n"}},
       "manual"},
      {"below /usr/bin", "/usr/bin/tools/wyrl", {{"wyrl.list", "/usr/bin/tools/wyrl\n"}}, "manual"},
      {"a file not named .list", "/usr/bin/wyrl", {{"wyrl.md5sums", "/usr/bin/wyrl\n"}}, "manual"},
      {"an npm path stays npm whatever dpkg lists",
       "/usr/lib/node_modules/wyrl/bin/wyrl",
       {{"wyrl.list", "/usr/lib/node_modules/wyrl/bin/wyrl\n"}},
       "npm"},
  };
  for (const auto& c : cases) {
    testing::ScratchDir db;
    for (const auto& [name, text] : c.lists) db.write(std::string("info/") + name, text);
    EXPECT_EQ(DetectFromPath(c.path, db.file("info")), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wyrl::installer
