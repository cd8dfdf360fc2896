#include "internal/detach/detach.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/scratch.hpp"

namespace wyrl::detach {
namespace {

struct ProcStat {
  char state = '?';
  int ppid = 0;
};

// State and parent of a process, or nullopt once it is gone.
std::optional<ProcStat> procStat(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces, so read after ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat st;
  rest >> st.state >> st.ppid;
  return st;
}

// Polls for a condition (waiting for another process, not timing it).
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Zombies this process holds; a test compares the set before and after its
// own spawn, since other code in the same process may hold some already.
std::set<std::string> zombieChildrenOfThisProcess() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto st = procStat(name);
    if (st && st->ppid == ::getpid() && st->state == 'Z') out.insert(name);
  }
  return out;
}

TEST(Detach, ChildGetsItsInputAndLeavesNoZombie) {
  testing::ScratchDir dir;
  const auto zombiesBefore = zombieChildrenOfThisProcess();
  const std::string pidFile = dir.file("pid");
  platform::DetachOptions opts;
  opts.outputPath = dir.file("out.log");
  opts.stdinData = "hello from the parent";
  opts.extraEnv = {"WYRL_DETACH_TEST=marker"};
  const std::string script = "cat > '" + dir.file("in.txt") +
                             "'; echo \"$WYRL_DETACH_TEST\"; echo $$ > '" + pidFile +
                             ".tmp' && mv '" + pidFile + ".tmp' '" + pidFile + "'";
  ASSERT_TRUE(spawnReaped({"/bin/sh", "-c", script}, opts).has_value());

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidFile); }));
  std::string pid = testing::readFile(pidFile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  // The child has finished (gone, or a zombie of whoever adopted it); this
  // process, still running, is not its parent and holds no zombie.
  ASSERT_TRUE(eventually([&] {
    auto st = procStat(pid);
    return !st || st->state == 'Z';
  }));
  if (auto st = procStat(pid)) {
    EXPECT_NE(st->ppid, ::getpid());
  }
  EXPECT_EQ(zombieChildrenOfThisProcess(), zombiesBefore);
  EXPECT_EQ(testing::readFile(dir.file("in.txt")), "hello from the parent");
  EXPECT_EQ(testing::readFile(dir.file("out.log")), "marker\n");
}

TEST(Detach, StartFailureIsReported) {
  const auto zombiesBefore = zombieChildrenOfThisProcess();
  auto r = spawnReaped({"/nonexistent/wyrl-test-program"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("/nonexistent/wyrl-test-program"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(zombieChildrenOfThisProcess(), zombiesBefore);
}

// The descriptors this process has open.
std::set<std::string> openDescriptors() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    out.insert(e.path().filename());
  }
  return out;
}

TEST(Detach, LeavesNoDescriptorOpen) {
  testing::ScratchDir dir;
  const auto before = openDescriptors();
  EXPECT_FALSE(spawnReaped({"/nonexistent/wyrl-test-program"}, {}).has_value());
  platform::DetachOptions opts;
  opts.outputPath = dir.file("out.log");
  EXPECT_TRUE(spawnReaped({"/bin/true"}, opts).has_value());
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace wyrl::detach
