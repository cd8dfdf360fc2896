#include "internal/installer/installer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace wyrl::installer
