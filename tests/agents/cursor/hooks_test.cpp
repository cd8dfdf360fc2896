#include "agents/cursor/hooks.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/cursor/candidates.hpp"
#include "internal/types/config.hpp"
#include "support/scratch.hpp"

namespace wyrl::cursor {
namespace {

TEST(CursorHookTranscriptPath, KeepsOnlyRegularFilesUnderTheProjectsDirectory) {
  testing::ScratchDir dir;
  const std::string projects = dir.file("projects");
  const std::string transcript =
      dir.write("projects/repo/agent-transcripts/c1/0a1b2c3d-0000-4000-8000-00000000abcd.jsonl",
                "{\"role\":\"user\"}\n");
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

// Both ways sessionEnd finds the file to upload (the input's transcript_path,
// or a lookup by conversation id) take only Cursor's conversation files as
// the listing names them: never a file a link leads to outside Cursor's
// directories, never Cursor's other files (worker logs, terminal captures),
// never a conversation file name whose link leads to such a file.
TEST(CursorHookPaths, BothRoutesTakeOnlyConversationFiles) {
  testing::ScratchDir dir;
  types::Config cfg;
  cfg.CursorProjectsDir = dir.file("projects");
  cfg.CursorChatsDir = dir.file("chats");
  const auto id = [](int n) {
    std::string tail = std::to_string(n);
    return "0a1b2c3d-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
  };
  const auto transcriptOf = [&](const std::string& conv) {
    return dir.file("projects/repo/agent-transcripts/" + conv + "/" + conv + ".jsonl");
  };
  const std::string line = "{\"role\":\"user\"}\n";
  const std::string good =
      dir.write("projects/repo/agent-transcripts/" + id(1) + "/" + id(1) + ".jsonl", line);
  const std::string sub = dir.write(
      "projects/repo/agent-transcripts/" + id(1) + "/subagents/" + id(2) + ".jsonl", line);
  const std::string store = dir.write("chats/ws/" + id(3) + "/store.db", "SQLite");
  const std::string key = dir.write("home/.ssh/id_ed25519", "PRIVATE KEY\n");
  const std::string workerLog = dir.write("projects/repo/worker.log", "workspacePath=/w\n");
  const std::string terminal = dir.write("projects/repo/terminals/1.txt", "$ make\n");
  const std::string mcp = dir.write("projects/repo/mcps/tools.json", "{}\n");
  const std::string shortName = dir.write("projects/repo/agent-transcripts/c1/c1.jsonl", line);
  const std::string older = dir.write("projects/repo/agent-transcripts/" + id(9) + ".txt", line);
  dir.write("projects/repo/agent-transcripts/" + id(4) + "/keep", "");
  dir.write("projects/repo/agent-transcripts/" + id(5) + "/keep", "");
  dir.write("chats/ws/" + id(6) + "/keep", "");
  ASSERT_EQ(::symlink(key.c_str(), transcriptOf(id(4)).c_str()), 0);
  ASSERT_EQ(::symlink(workerLog.c_str(), transcriptOf(id(5)).c_str()), 0);
  ASSERT_EQ(::symlink(terminal.c_str(), dir.file("chats/ws/" + id(6) + "/store.db").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string id;  // the conversation the lookup finds it by, or "" when no id names it
    bool taken;
  } cases[] = {
      {"a transcript", good, id(1), true},
      {"a sub-agent transcript", sub, id(2), true},
      {"an agent store", store, id(3), true},
      {"a link inside to a private key outside", transcriptOf(id(4)), id(4), false},
      {"a transcript name linked to the worker log", transcriptOf(id(5)), id(5), false},
      {"a store name linked to a terminal capture", dir.file("chats/ws/" + id(6) + "/store.db"),
       id(6), false},
      {"the worker log", workerLog, "", false},
      {"a terminal capture", terminal, "", false},
      {"a .json file", mcp, "", false},
      {"a transcript not named by a conversation id", shortName, "", false},
      {"a transcript in the older layout", older, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HookTranscriptPath(c.path, cfg), c.taken ? c.path : "")
        << c.name << " by transcript_path";
    if (!c.id.empty()) {
      EXPECT_EQ(ResolveHookUploadPath("", c.id, cfg), c.taken ? c.path : "") << c.name << " by id";
    }
  }
}

}  // namespace
}  // namespace wyrl::cursor
