/*
 * Tests atomic file replacement, the recursive file walk and the stat cache the walk fills.
 * AtomicFile writes to a temporary beside the target and renames it only on Commit or CommitAs;
 * dropping it removes the temporary. While a StatMemo is alive, StatRemembered and LstatRemembered
 * answer from what the walk saw.
 */
#include "internal/common/fileutil.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace wyrl::common {
namespace {

// Sorted so that comparisons do not depend on directory order.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Keeps the permission bits plus setuid, setgid and sticky, dropping the file type.
  return st.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheTargetWholeWithItsModeAndLeavesNoTemporary) {
  testing::ScratchDir dir;
  const std::string target = dir.write("state.json", "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(target, "new contents", 0600).has_value());
  EXPECT_EQ(testing::readFile(target), "new contents");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});

  {
    // Dropped before Commit: the target keeps its contents, the temporary goes.
    auto f = AtomicFile::Create(target, 0600);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->Write("half").has_value());
    // Two entries: the target and the open temporary.
    EXPECT_EQ(entries(dir.path()).size(), 2u);
  }
  EXPECT_EQ(testing::readFile(target), "new contents");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});

  // A name known only after writing.
  auto f = AtomicFile::Create(dir.file("pending"), 0644);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->sink().Write("artifact").has_value());
  ASSERT_TRUE(f->CommitAs(dir.file("named.tar.gz")).has_value());
  EXPECT_EQ(testing::readFile(dir.file("named.tar.gz")), "artifact");
  EXPECT_EQ(modeOf(dir.file("named.tar.gz")), 0644u);
  EXPECT_FALSE(f->Commit().has_value());  // spent

  auto nowhere = WriteFileAtomic(dir.file("missing/x.json"), "x", 0600);
  ASSERT_FALSE(nowhere.has_value());
  // A missing parent folder is not created; creation fails with kFileNotFound.
  EXPECT_TRUE(is(nowhere.error(), kFileNotFound)) << nowhere.error().message();
}

TEST(AtomicFile, AFailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  testing::ScratchDir dir;
  // A directory in the target's place cannot be renamed over.
  std::filesystem::create_directories(dir.file("target/inner"));
  // The error names the temporary, a dot-prefixed sibling of the target ending in .tmp- plus a
  // suffix; it is removed afterwards.
  auto st = WriteFileAtomic(dir.file("target"), "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("rename " + dir.file(".target.tmp-")))
      << st.error().message();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
}

// Expected order: agent-0 at the top first, then b's own file, then b/c. a-agent.jsonl fails the
// filter, and b/link is not followed, so agent-9 appears once, under elsewhere.
TEST(WalkFiles, ListsMatchingFilesDepthFirstInNameOrderWithoutFollowingLinks) {
  testing::ScratchDir dir;
  dir.write("b/agent-2.jsonl", "");
  dir.write("b/c/agent-1.jsonl", "");
  dir.write("a-agent.jsonl", "");
  dir.write("agent-0.jsonl", "");
  dir.write("elsewhere/agent-9.jsonl", "");
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("b/link").c_str()), 0);
  std::vector<std::string> out;
  auto st = WalkFiles(
      dir.path(), [](std::string_view n) { return n.starts_with("agent-"); }, out);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(out, (std::vector<std::string>{dir.file("agent-0.jsonl"), dir.file("b/agent-2.jsonl"),
                                           dir.file("b/c/agent-1.jsonl"),
                                           dir.file("elsewhere/agent-9.jsonl")}));
  std::vector<std::string> none;
  auto missing = WalkFiles(
      dir.file("nope"), [](std::string_view) { return true; }, none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), kFileNotFound));
}

TEST(StatMemo, AnswersFromTheWalkWhileAliveAndFromTheKernelAfter) {
  testing::ScratchDir dir;
  dir.write("p/a.jsonl", "one\n");
  ASSERT_EQ(::symlink(dir.file("p/a.jsonl").c_str(), dir.file("p/link.jsonl").c_str()), 0);
  const std::string file = dir.file("p/a.jsonl");
  struct stat st;
  {
    StatMemo memo;
    std::vector<std::string> out;
    // The walk fills the memo; the file is then rewritten to 8 bytes so cached and fresh answers
    // can be told apart.
    ASSERT_TRUE(WalkFiles(dir.path(), [](std::string_view) { return true; }, out).has_value());
    dir.write("p/a.jsonl", "one\ntwo\n");  // changed after the walk
    ASSERT_TRUE(StatRemembered(file, st));
    EXPECT_EQ(st.st_size, 4);
    // A walked link is an lstat answer only; stat follows it afresh.
    ASSERT_TRUE(LstatRemembered(dir.file("p/link.jsonl"), st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_TRUE(StatRemembered(dir.file("p/link.jsonl"), st));
    EXPECT_EQ(st.st_size, 8);
    {
      // Only the innermost memo answers, so an empty inner memo hides the outer one until it goes
      // out of scope.
      StatMemo inner;  // nothing walked under it: the kernel answers
      ASSERT_TRUE(StatRemembered(file, st));
      EXPECT_EQ(st.st_size, 8);
    }
    ASSERT_TRUE(StatRemembered(file, st));
    EXPECT_EQ(st.st_size, 4);
  }
  // With no memo alive every lookup goes to the kernel, and a missing path returns false.
  ASSERT_TRUE(StatRemembered(file, st));
  EXPECT_EQ(st.st_size, 8);
  EXPECT_FALSE(StatRemembered(dir.file("p/gone"), st));
}

}  // namespace
}  // namespace wyrl::common
