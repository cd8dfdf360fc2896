/*
 * Tests how hook installation edits an agent's settings.json in a scratch directory. Install adds
 * the program's hook entries and status line while keeping every user key and group in place, a
 * second install changes nothing, and removal restores the user's document and status line. Legacy
 * entries are rewritten in place, and entries of another installation are reported as conflicts
 * and left alone. Invalid or unreadable files fail install, remove and check alike, and the file
 * is left untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/hooks/hooks.hpp"
#include "internal/hooks/hooks_fixtures.hpp"
#include "support/scratch.hpp"

namespace wyrl::hooks {
namespace {

using namespace fixtures;

// Fixture helpers: settingsPath is the file under test, backupPath is where the user's own status
// line is kept while ours is installed, and doc parses the file's current bytes.
class ClaudeHooks : public AgentHooks<ClaudeAgent> {
 protected:
  std::string settingsPath() const { return path(); }
  std::string backupPath() const { return dir_.file("claude/wyrl-statusline-backup.json"); }
  json::Value doc() const { return parseJSON(bytes()); }
};

// Exact bytes expected after installing into an empty or missing file: keys sorted, two-space
// indent, trailing newline, and both SessionStart entries in one group, with CheckAuth synchronous
// (async false).
constexpr const char* kInstalledIntoEmpty = R"({
  "hooks": {
    "SessionEnd": [
      {
        "hooks": [
          {
            "async": true,
            "command": "/opt/wyrl/bin/wyrl hook claude OnSessionEnd",
            "timeout": 30,
            "type": "command"
          }
        ]
      }
    ],
    "SessionStart": [
      {
        "hooks": [
          {
            "async": true,
            "command": "/opt/wyrl/bin/wyrl hook claude OnSessionStart",
            "timeout": 10,
            "type": "command"
          },
          {
            "async": false,
            "command": "/opt/wyrl/bin/wyrl hook claude CheckAuth",
            "timeout": 10,
            "type": "command"
          }
        ]
      }
    ]
  },
  "statusLine": {
    "command": "/opt/wyrl/bin/wyrl hook claude OnStatusLine",
    "padding": 0,
    "type": "command"
  }
}
)";

// Table-driven: each case starts from a deleted file and writes content only when the case has
// some (nullopt means no file).
TEST_F(ClaudeHooks, InstallCheckRemoveRoundTripKeepsTheUsersSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
  };
  const Case cases[] = {
      {"corpus: many events, matchers, own status line",
       corpusFile("claude/xu-wentao-dotfile/settings.json.backup")},
      {"corpus: permissions and empty matchers",
       corpusFile("claude/pattern-stack-task-patterns/settings.json")},
      {"missing file", std::nullopt},
      {"empty file", ""},
      {"empty object", "{}"},
      {"user SessionStart group with matcher",
       R"({"model": "opus", "hooks": {"SessionStart": [{"matcher": "startup", "hooks": [{"type": "command", "command": "echo hi", "timeout": 5}]}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settingsPath());
    if (c.content) write(*c.content);
    // Missing and empty files are compared as "{}", since that is what removal leaves behind for
    // them.
    const std::string original = c.content && !c.content->empty() ? *c.content : "{}";
    const json::Value before = parseJSON(original);

    ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
    expectAllInstalled(provider_, kExe);

    // Every key and group of the user's survives the install with its value:
    // the user's groups keep their place, the program's come after them.
    const json::Value after = doc();
    for (const auto& e : before.entries()) {
      // statusLine is skipped here because install replaces it; the check after removal covers it.
      if (e.key == "statusLine") continue;
      const json::Value* now = after.find(e.key);
      ASSERT_NE(now, nullptr) << e.key;
      if (e.key != "hooks") {
        EXPECT_EQ(json::Encode(*now), json::Encode(e.value)) << e.key;
        continue;
      }
      for (const auto& ev : e.value.entries()) {
        const json::Value* groups = now->find(ev.key);
        ASSERT_NE(groups, nullptr) << ev.key;
        // Only the first ev.value.size() groups are compared, so user groups must keep their
        // indexes; the program's groups, appended after them, fall outside this range.
        for (size_t i = 0; i < ev.value.size(); ++i) {
          EXPECT_EQ(json::Encode(groups->items()[i]), json::Encode(ev.value.items()[i])) << ev.key;
        }
      }
    }

    // A second install changes nothing.
    const std::string once = bytes();
    ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
    EXPECT_EQ(bytes(), once);

    // Removal gives back exactly the user's values, status line included.
    ASSERT_TRUE(provider_.RemoveHooks().has_value());
    // Canonical comparison lets key order and formatting differ but not any value.
    EXPECT_EQ(canonicalJSON(bytes()), canonicalJSON(original));
    // The status-line backup must be gone after removal.
    EXPECT_FALSE(std::filesystem::exists(backupPath()));
  }
}

TEST_F(ClaudeHooks, InstallIntoEmptyFileWritesTheDocumentedLayout) {
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  EXPECT_EQ(bytes(), kInstalledIntoEmpty);
  // Missing configuration directories are created.
  claude::ClaudeCodeProvider nested(dir_.file("deep/er/claude"));
  ASSERT_TRUE(nested.InstallHooks(kExe).has_value());
  EXPECT_EQ(bytesOf(dir_.file("deep/er/claude/settings.json")), kInstalledIntoEmpty);
}

TEST_F(ClaudeHooks, LegacyEntriesAreMigratedInPlace) {
  write(R"({"hooks": {"SessionEnd": [{"matcher": "", "hooks": [
             {"type": "command", "command": "/opt/wyrl/bin/wyrl claude-hook OnSessionEnd", "timeout": 99, "async": false}]}]},
            "statusLine": {"type": "command", "command": "/opt/wyrl/bin/wyrl claude-hook OnStatusLine", "padding": 2}})");
  // checked yields four statuses: index 0 is SessionEnd and index 3 the status line, so only those
  // two are legacy here.
  auto st = checked(provider_, kExe);
  ASSERT_EQ(st.size(), 4u);
  // The old `claude-hook` command form counts as installed but is flagged Legacy, with its command
  // reported as found.
  EXPECT_TRUE(st[0].Installed && st[0].Legacy);
  EXPECT_EQ(st[0].Command, "/opt/wyrl/bin/wyrl claude-hook OnSessionEnd");
  EXPECT_TRUE(st[3].Installed && st[3].Legacy);

  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  expectAllInstalled(provider_, kExe);
  const json::Value d = doc();
  // The same entry now runs the current command; its own keys stay.
  EXPECT_EQ(
      json::Encode(d.find("hooks")->find("SessionEnd")->items()[0], {.float64Numbers = true}),
      R"({"hooks":[{"async":false,"command":"/opt/wyrl/bin/wyrl hook claude OnSessionEnd","timeout":99,"type":"command"}],"matcher":""})");
  // The legacy status line keeps its padding 2 after migration.
  EXPECT_EQ(
      json::Encode(*d.find("statusLine"), {.float64Numbers = true}),
      R"({"command":"/opt/wyrl/bin/wyrl hook claude OnStatusLine","padding":2,"type":"command"})");
}

// Three SessionEnd groups: the all-legacy one disappears, the mixed one loses only its legacy
// entry and keeps "echo mine", and the current entry survives with its timeout 7.
TEST_F(ClaudeHooks, BothFormsPresentDropsTheLegacyDuplicates) {
  write(R"({"hooks": {"SessionEnd": [
      {"hooks": [{"type": "command", "command": "/opt/wyrl/bin/wyrl claude-hook OnSessionEnd"}]},
      {"hooks": [{"type": "command", "command": "echo mine"}, {"type": "command", "command": "/opt/wyrl/bin/wyrl claude-hook OnSessionEnd"}]},
      {"hooks": [{"type": "command", "command": "/opt/wyrl/bin/wyrl hook claude OnSessionEnd", "timeout": 7}]}]}})");
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  expectAllInstalled(provider_, kExe);
  EXPECT_EQ(
      json::Encode(*doc().find("hooks")->find("SessionEnd"), {.float64Numbers = true}),
      R"([{"hooks":[{"command":"echo mine","type":"command"}]},)"
      R"({"hooks":[{"command":"/opt/wyrl/bin/wyrl hook claude OnSessionEnd","timeout":7,"type":"command"}]}])");
}

// Two foreign installations: one at another path, one whose path contains a space and is therefore
// quoted.
TEST_F(ClaudeHooks, AnotherInstallationIsAConflictLeftInPlace) {
  const std::string other = "/usr/local/bin/wyrl hook claude OnSessionEnd";
  const std::string quotedOther = "\"/home/x/other dir/wyrl\" hook claude OnStatusLine";
  // json::Quote escapes the embedded quotes of quotedOther so the written file stays valid JSON.
  write(R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": ")" + other +
        R"("}]}]}, "statusLine": {"type": "command", "command": )" + json::Quote(quotedOther) +
        "}}");
  auto st = checked(provider_, kExe);
  ASSERT_EQ(st.size(), 4u);
  // A command of another executable is a Conflict, not Installed, and its full text is reported.
  EXPECT_TRUE(st[0].Conflict);
  EXPECT_FALSE(st[0].Installed);
  EXPECT_EQ(st[0].Command, other);
  EXPECT_TRUE(st[3].Conflict);
  EXPECT_EQ(st[3].Command, quotedOther);

  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  st = checked(provider_, kExe);
  EXPECT_TRUE(st[0].Conflict);   // nothing added beside the other installation
  EXPECT_TRUE(st[1].Installed);  // the other events are installed
  EXPECT_TRUE(st[2].Installed);
  EXPECT_TRUE(st[3].Conflict);
  const json::Value d = doc();
  // SessionEnd still has its single group: nothing was added beside the foreign entry.
  EXPECT_EQ(d.find("hooks")->find("SessionEnd")->size(), 1u);
  EXPECT_EQ(d.find("statusLine")->find("command")->str(), quotedOther);

  // Removal takes every own entry, whatever its executable or quoting.
  ASSERT_TRUE(provider_.RemoveHooks().has_value());
  // Removal also drops the foreign-path entries, leaving exactly "{}" plus a newline.
  EXPECT_EQ(bytes(), "{}\n");
}

// New entries join the group that already holds an own entry rather than forming a new group; the
// matcher group stays untouched, and CheckAuth becomes that group's third entry.
TEST_F(ClaudeHooks, NewEntriesJoinTheGroupHoldingOwnEntries) {
  write(R"({"hooks": {"SessionStart": [
      {"matcher": "startup", "hooks": [{"type": "command", "command": "echo a"}]},
      {"hooks": [{"type": "command", "command": "echo b"}, {"type": "command", "command": "/opt/wyrl/bin/wyrl hook claude OnSessionStart"}]}]}})");
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  const json::Value d = doc();
  const json::Value* groups = d.find("hooks")->find("SessionStart");
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ(json::Encode(groups->items()[0]),
            R"({"hooks":[{"command":"echo a","type":"command"}],"matcher":"startup"})");
  const auto& entries = groups->items()[1].find("hooks")->items();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].find("command")->str(), "/opt/wyrl/bin/wyrl hook claude CheckAuth");
}

// The user's status line is moved to the backup file on install and put back, byte-equivalent, on
// removal.
TEST_F(ClaudeHooks, StatusLineIsTakenOverAndGivenBack) {
  const std::string mine =
      R"({"type": "command", "command": "~/bin/my-status --color", "padding": 1})";
  write(R"({"statusLine": )" + mine + "}");
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  expectAllInstalled(provider_, kExe);
  EXPECT_EQ(canonicalJSON(bytesOf(backupPath())), canonicalJSON(mine));

  ASSERT_TRUE(provider_.RemoveHooks().has_value());
  EXPECT_EQ(canonicalJSON(bytes()), canonicalJSON(R"({"statusLine": )" + mine + "}"));
  EXPECT_FALSE(std::filesystem::exists(backupPath()));

  // Without a previous status line, removal deletes the key altogether.
  write("{}");
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  EXPECT_FALSE(std::filesystem::exists(backupPath()));
  ASSERT_TRUE(provider_.RemoveHooks().has_value());
  EXPECT_EQ(bytes(), "{}\n");
}

// A hooks value that is an array checks as empty and is replaced on install; a non-array event
// value is replaced by a single program group.
TEST_F(ClaudeHooks, NonObjectHooksAreReplacedAndCheckedAsEmpty) {
  write(R"({"hooks": ["not", "an", "object"], "keep": 1})");
  auto st = checked(provider_, kExe);
  for (const HookStatus& s : st) EXPECT_FALSE(s.Installed || s.Conflict) << s.Event;
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  expectAllInstalled(provider_, kExe);

  write(R"({"hooks": {"SessionEnd": {"odd": true}}})");
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  expectAllInstalled(provider_, kExe);
  EXPECT_EQ(doc().find("hooks")->find("SessionEnd")->size(), 1u);
}

// Each invalid file must give the same exact message from install, remove and check; e.g. the
// Latin-1 byte 0xE9 follows `{"name": "Jos`, which is 13 bytes, so the offset is 13.
TEST_F(ClaudeHooks, UnreadableOrInvalidFilesAreReportedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"truncated", "{\"hooks\": {",
       "invalid JSON in " + settingsPath() + ": unexpected end of JSON input"},
      {"array", "[]",
       "invalid JSON in " + settingsPath() +
           ": json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"comments", "// mine\n{}",
       "invalid JSON in " + settingsPath() +
           ": invalid character '/' looking for beginning of value"},
      {"Latin-1 text", "{\"name\": \"Jos\xe9\"}",
       "invalid JSON in " + settingsPath() + ": invalid UTF-8 at offset 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.content);
    auto i = provider_.InstallHooks(kExe);
    ASSERT_FALSE(i.has_value());
    EXPECT_EQ(i.error().message(), c.error);
    auto r = provider_.RemoveHooks();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    auto k = provider_.CheckHooks(kExe);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().message(), c.error);
    // The file's bytes must be unchanged after all three failed operations.
    EXPECT_EQ(bytes(), c.content);
  }
  // A path that cannot be read as a file fails every operation.
  std::filesystem::remove(settingsPath());
  std::filesystem::create_directories(settingsPath());
  EXPECT_FALSE(provider_.InstallHooks(kExe).has_value());
  EXPECT_FALSE(provider_.RemoveHooks().has_value());
  EXPECT_FALSE(provider_.CheckHooks(kExe).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(settingsPath()));
}

// With no own entries, removal leaves the bytes as they were, and with no file it creates none.
TEST_F(ClaudeHooks, RemoveWithoutOwnEntriesLeavesTheFileAsItIs) {
  const std::string original = corpusFile("claude/pattern-stack-task-patterns/settings.json");
  write(original);
  ASSERT_TRUE(provider_.RemoveHooks().has_value());
  EXPECT_EQ(bytes(), original);
  std::filesystem::remove(settingsPath());
  ASSERT_TRUE(provider_.RemoveHooks().has_value());
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
}

}  // namespace
}  // namespace wyrl::hooks
