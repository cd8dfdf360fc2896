#include "agents/cursor/hooks.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/types/config.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

TEST(CursorHookTranscriptPath, KeepsOnlyRegularFilesUnderTheProjectsDirectory) {
  testing::ScratchDir dir;
  const std::string projects = dir.file("projects");
  const std::string transcript =
      dir.write("projects/repo/agent-transcripts/c1/c1.jsonl", "{\"role\":\"user\"}\n");
  const std::string outside = dir.write("elsewhere/c1.jsonl", "{}\n");
  ASSERT_EQ(::symlink(outside.c_str(), dir.file("projects/repo/out.jsonl").c_str()), 0);
  struct Case {
    const char* name;
    std::string projectsDir;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a transcript", projects, transcript, transcript},
      {"no path", projects, "", ""},
      {"a blank path", projects, "  ", ""},
      {"a file elsewhere", projects, outside, ""},
      {"a link leading out", projects, dir.file("projects/repo/out.jsonl"), ""},
      {"the projects directory itself", projects, projects, ""},
      {"no projects directory", "", transcript, ""},
      {"a blank projects directory", " ", transcript, ""},
  };
  for (const Case& c : cases) {
    types::Config cfg;
    cfg.CursorProjectsDir = c.projectsDir;
    EXPECT_EQ(HookTranscriptPath(c.path, cfg), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wyrl::cursor
