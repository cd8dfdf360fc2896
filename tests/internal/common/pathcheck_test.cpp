/*
 * Tests the checks that decide whether a transcript path or a listed file may be read.
 * TranscriptPathRejection returns an empty string to accept a path and a message to refuse it.
 * CheckAgentFile classifies a path against folders with name rules, and CheckListedFile classifies
 * a file found under a root. Each check resolves links and compares real paths, so the cases build
 * links, a FIFO and a prefix-sharing sibling folder in a scratch directory.
 */
#include "internal/common/pathcheck.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/scratch.hpp"

namespace wyrl::common {
namespace {

TEST(TranscriptPathRejection, TakesOnlyRegularFilesBelowARoot) {
  testing::ScratchDir dir;
  const std::string root = dir.file("projects");
  const std::string other = dir.file("other");
  const std::string inside = dir.write("projects/p/s.jsonl", "{}\n");
  const std::string second = dir.write("other/s.jsonl", "{}\n");
  const std::string outside = dir.write("elsewhere/s.jsonl", "{}\n");
  const std::string sibling = dir.write("projects-old/s.jsonl", "{}\n");
  const std::string plainRoot = dir.write("plain", "{}\n");
  // The FIFO has a .jsonl name, showing that the name alone does not admit it.
  ASSERT_EQ(::mkfifo(dir.file("projects/p/fifo.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dir.file("projects/p/out.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(inside.c_str(), dir.file("elsewhere/in.jsonl").c_str()), 0);
  // A link to the root itself, used as a root, to show that roots are resolved as well.
  ASSERT_EQ(::symlink(root.c_str(), dir.file("linked-projects").c_str()), 0);

  const std::string where = "the test folders";
  // Builds the shared refusal text, e.g. "transcript_path is outside the test folders: /x/y".
  const auto outsideOf = [&](const std::string& p) {
    return "transcript_path is outside " + where + ": " + p;
  };
  struct Case {
    const char* name;
    std::string path;
    std::vector<AgentFolder> roots;
    std::string want;
  };
  // projects-old shares the root's leading characters yet is outside, so containment goes by path
  // components, not string prefix. A root that is a file, an empty list or a missing root all give
  // the outside message. Missing files and non-regular files get their own messages.
  const std::vector<Case> cases = {
      {"a file below the root", inside, {root}, ""},
      {"below the second root", second, {root, other}, ""},
      {"a root given through a link", inside, {dir.file("linked-projects")}, ""},
      {"a link from elsewhere to a file below the root",
       dir.file("elsewhere/in.jsonl"),
       {root},
       ""},
      {"a file elsewhere", outside, {root}, outsideOf(outside)},
      {"a link below the root leading out",
       dir.file("projects/p/out.jsonl"),
       {root},
       outsideOf(dir.file("projects/p/out.jsonl"))},
      {"dot-dot out of the root",
       root + "/../elsewhere/s.jsonl",
       {root},
       outsideOf(root + "/../elsewhere/s.jsonl")},
      {"a folder whose name starts like the root", sibling, {root}, outsideOf(sibling)},
      {"the root itself, a file", plainRoot, {plainRoot}, outsideOf(plainRoot)},
      {"no root", inside, {}, outsideOf(inside)},
      {"a root that does not exist", inside, {dir.file("missing")}, outsideOf(inside)},
      {"a missing file",
       root + "/p/none.jsonl",
       {root},
       "transcript_path file not found: " + root + "/p/none.jsonl"},
      {"a folder", root + "/p", {root}, "transcript_path is not a regular file: " + root + "/p"},
      {"a FIFO",
       dir.file("projects/p/fifo.jsonl"),
       {root},
       "transcript_path is not a regular file: " + dir.file("projects/p/fifo.jsonl")},
  };
  for (const Case& c : cases) {
    // An empty expected string means the path is accepted.
    EXPECT_EQ(TranscriptPathRejection(c.path, c.roots, where), c.want) << c.name;
  }
}

// The name rule sees the real path relative to the folder's real path, so a
// link named like a session file that leads to another of the agent's files
// is refused, and a folder given through a link names the same files.
TEST(CheckAgentFile, NamesAreJudgedWhereTheLinksLead) {
  testing::ScratchDir dir;
  const std::string log = dir.write("agent/p/s.jsonl", "{}\n");
  const std::string other = dir.write("agent/p/worker.log", "x\n");
  const std::string store = dir.write("store/w/c/store.db", "x\n");
  ASSERT_EQ(::symlink(other.c_str(), dir.file("agent/p/t.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(log.c_str(), dir.file("agent/p/u.log").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("agent").c_str(), dir.file("linked").c_str()), 0);
  // Rules see the path relative to the folder's real path, e.g. p/s.jsonl under agent and
  // w/c/store.db under store.
  const FileNameRule sessions = [](std::string_view rel) {
    return rel.starts_with("p/") && rel.ends_with(".jsonl");
  };
  const FileNameRule stores = [](std::string_view rel) { return rel == "w/c/store.db"; };
  const std::vector<AgentFolder> folders = {{dir.file("agent"), sessions},
                                            {dir.file("store"), stores}};
  // The same agent folder, reached through a link and given only the session rule.
  const std::vector<AgentFolder> linked = {{dir.file("linked"), sessions}};
  struct Case {
    const char* name;
    std::string path;
    std::span<const AgentFolder> folders;
    AgentFile want;
  };
  // Taken: inside a folder whose rule accepts the file; Misnamed: inside but refused by the rule;
  // Outside: in no listed folder, as with the store copy when only the linked agent folder is
  // given.
  const std::vector<Case> cases = {
      {"a session file", log, folders, AgentFile::Taken},
      {"a store copy", store, folders, AgentFile::Taken},
      {"through a linked folder", dir.file("linked/p/s.jsonl"), folders, AgentFile::Taken},
      {"below a folder given through a link", log, linked, AgentFile::Taken},
      {"another file of the agent", other, folders, AgentFile::Misnamed},
      {"a session name leading to another file", dir.file("agent/p/t.jsonl"), folders,
       AgentFile::Misnamed},
      {"another name leading to a session file", dir.file("agent/p/u.log"), folders,
       AgentFile::Taken},
      {"a store copy, judged by the session rule", store, linked, AgentFile::Outside},
      {"a missing file", dir.file("agent/p/none.jsonl"), folders, AgentFile::NotFound},
      {"a folder", dir.file("agent/p"), folders, AgentFile::NotRegular},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckAgentFile(c.path, c.folders), c.want) << c.name;

  const std::string where = "the agent's folders";
  // For a file inside a folder that fails the name rule, the message says it is not a session file
  // instead of saying it is outside.
  EXPECT_EQ(TranscriptPathRejection(other, folders, where),
            "transcript_path is not a session file in the agent's folders: " + other);
  EXPECT_EQ(TranscriptPathRejection(dir.file("agent/p/t.jsonl"), folders, where),
            "transcript_path is not a session file in the agent's folders: " +
                dir.file("agent/p/t.jsonl"));
}

TEST(CheckListedFile, KeepsRegularFilesWhoseRealPathStaysInside) {
  testing::ScratchDir dir;
  const std::string root = dir.file("sessions");
  const std::string log = dir.write("sessions/a/s.jsonl", "{}\n");
  const std::string outside = dir.write("elsewhere/s.jsonl", "{}\n");
  ASSERT_EQ(::mkfifo(dir.file("sessions/a/fifo.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(log.c_str(), dir.file("sessions/in.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dir.file("sessions/out.jsonl").c_str()), 0);
  ASSERT_EQ(
      ::symlink(dir.file("sessions/none").c_str(), dir.file("sessions/dangling.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("sessions/a/fifo.jsonl").c_str(),
                      dir.file("sessions/to-fifo.jsonl").c_str()),
            0);
  // Links are judged by their target: one reaching a file inside is Regular, one reaching the FIFO
  // is NotRegular. A dangling link counts as LinkLeadsOut, and only a plain missing path is Gone.
  const std::vector<std::pair<std::string, ListedFile>> cases = {
      {log, ListedFile::Regular},
      {dir.file("sessions/in.jsonl"), ListedFile::Regular},
      {dir.file("sessions/out.jsonl"), ListedFile::LinkLeadsOut},
      {dir.file("sessions/dangling.jsonl"), ListedFile::LinkLeadsOut},
      {dir.file("sessions/a/fifo.jsonl"), ListedFile::NotRegular},
      {dir.file("sessions/to-fifo.jsonl"), ListedFile::NotRegular},
      {dir.file("sessions/a"), ListedFile::NotRegular},
      {dir.file("sessions/a/gone.jsonl"), ListedFile::Gone},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(CheckListedFile(path, root), want) << path;
  }
}

}  // namespace
}  // namespace wyrl::common
