/*
 * Checks how a hook registration becomes a shell command, both current ("hook <agent> <event>")
 * and legacy ("<agent>-hook <event>"). It also checks how commands read back from a file are
 * recognised as the program's own, normalised, and judged Installed, Conflict or None against the
 * wanted command, with a legacy fallback. The last tests cover the JSON and configuration file
 * helpers: which inputs read as an empty object, the exact error texts, Go-style indented output,
 * directory and file modes, and writes through symlinks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/hooks/hooks.hpp"
#include "internal/hooks/hooks_fixtures.hpp"
#include "support/scratch.hpp"

namespace wyrl::hooks {
namespace {

using fixtures::bytesOf;

// The event is fixed at SessionEnd. The command strings checked below depend only on the
// executable and the arguments.
HookRegistration reg(std::string exe, std::vector<std::string> args) {
  return HookRegistration{
      .Event = "SessionEnd", .Executable = std::move(exe), .Args = std::move(args)};
}

TEST(HookCommandString, CurrentAndLegacyForms) {
  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::string current;
    std::string legacy;
  };
  const Case cases[] = {
      {"plain path",
       "/home/user/.local/bin/wyrl",
       {"hook", "claude", "OnSessionEnd"},
       "/home/user/.local/bin/wyrl hook claude OnSessionEnd",
       "/home/user/.local/bin/wyrl claude-hook OnSessionEnd"},
      {"space in path",
       "/home/dev/My Tools/wyrl",
       {"hook", "codex", "Stop"},
       "\"/home/dev/My Tools/wyrl\" hook codex Stop",
       "\"/home/dev/My Tools/wyrl\" codex-hook Stop"},
      {"tab in path",
       "/a\tb/wyrl",
       {"hook", "cursor", "sessionEnd"},
       "\"/a\tb/wyrl\" hook cursor sessionEnd",
       "\"/a\tb/wyrl\" cursor-hook sessionEnd"},
      {"double quote in path",
       "/x \"y\"/wyrl",
       {"hook", "codex", "Stop"},
       "\"/x \\\"y\\\"/wyrl\" hook codex Stop",
       "\"/x \\\"y\\\"/wyrl\" codex-hook Stop"},
      // Shell syntax in a path is never left live: no injection through a
      // directory name, spaces or not.
      {"command substitution",
       "/tmp/$(touch pwned)/wyrl",
       {"hook", "claude", "CheckAuth"},
       "\"/tmp/\\$(touch pwned)/wyrl\" hook claude CheckAuth",
       "\"/tmp/\\$(touch pwned)/wyrl\" claude-hook CheckAuth"},
      {"separator without spaces",
       "/tmp/a;rm/wyrl",
       {"hook", "claude", "CheckAuth"},
       "\"/tmp/a;rm/wyrl\" hook claude CheckAuth",
       "\"/tmp/a;rm/wyrl\" claude-hook CheckAuth"},
      {"backquote and backslash",
       "/t/`id`\\x/wyrl",
       {"hook", "claude", "CheckAuth"},
       "\"/t/\\`id\\`\\\\x/wyrl\" hook claude CheckAuth",
       "\"/t/\\`id\\`\\\\x/wyrl\" claude-hook CheckAuth"},
      {"non-ASCII path stays bare",
       "/home/müller/wyrl",
       {"hook", "codex", "Stop"},
       "/home/müller/wyrl hook codex Stop",
       "/home/müller/wyrl codex-hook Stop"},
      {"no hook word: no legacy form",
       "/bin/wyrl",
       {"sync", "upload"},
       "/bin/wyrl sync upload",
       ""},
      {"no arguments", "/bin/wyrl", {}, "/bin/wyrl", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HookRegistration r = reg(c.exe, c.args);
    EXPECT_EQ(r.CommandString(), c.current);
    EXPECT_EQ(r.LegacyCommandString(), c.legacy);
    // Every command the program writes is recognised as its own again, with
    // the real executable path behind any quoting.
    EXPECT_TRUE(isWyrlCommand(c.current));
    // Unquoting must return the exact executable, escapes undone.
    EXPECT_EQ(executablePart(c.current), c.exe);
    // Normalising must leave the command unchanged, so a freshly written command already compares
    // equal to its normalised form.
    EXPECT_EQ(normalizeCmdPath(c.current), c.current);
  }
}

TEST(HookCommandString, RecognisesOwnCommands) {
  struct Case {
    std::string command;
    bool own;
  };
  // The first word alone decides, bare or in single or double quotes. Its last path element must
  // be exactly "wyrl", case-sensitive; "C:/tools/wyrl.exe" is accepted too. "echo wyrl …" and
  // "python3 …/wyrl" fail because wyrl is only an argument there.
  const Case cases[] = {
      {"/usr/local/bin/wyrl hook claude OnSessionEnd", true},
      {"/usr/local/bin/wyrl claude-hook OnSessionEnd", true},
      {"/opt/other/wyrl hook codex Stop", true},
      {"C:/tools/wyrl.exe hook codex Stop", true},
      {"wyrl", true},
      {"\"/home/dev/My Tools/wyrl\" hook codex Stop", true},
      {"'/home/dev/My Tools/wyrl' hook codex Stop", true},
      {"\"/home/dev/My Tools/wyrl2\" hook codex Stop", false},
      {"/usr/bin/wyrl2 hook claude OnSessionEnd", false},
      {"/usr/bin/Wyrl hook claude OnSessionEnd", false},
      {"/usr/bin/mywyrl hook claude OnSessionEnd", false},
      {"echo wyrl hook claude OnSessionEnd", false},
      {"python3 ~/.claude/hooks/wyrl", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWyrlCommand(c.command), c.own) << c.command;
}

TEST(HookCommandString, NormalisesOnlyTheExecutablePart) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the first word is cleaned: doubled slashes, "." and ".." go, and so does a trailing
  // slash. The arguments stay byte for byte, double space included. Quoted paths are re-rendered
  // by CommandString's rules, so single quotes become double quotes, and the quotes vanish when
  // the cleaned path needs none.
  const Case cases[] = {
      {"", ""},
      {"/usr//local/./bin/wyrl hook claude OnSessionEnd",
       "/usr/local/bin/wyrl hook claude OnSessionEnd"},
      {"/usr/local/bin/../bin/wyrl", "/usr/local/bin/wyrl"},
      {"/usr/bin/wyrl/ hook", "/usr/bin/wyrl hook"},
      {"/usr/bin/wyrl hook  a//b/./c", "/usr/bin/wyrl hook  a//b/./c"},
      // Quoted executables are compared by the path they quote.
      {"\"/home/dev/My Tools//wyrl\" hook codex Stop",
       "\"/home/dev/My Tools/wyrl\" hook codex Stop"},
      {"'/home/dev/My Tools/wyrl' hook codex Stop", "\"/home/dev/My Tools/wyrl\" hook codex Stop"},
      {"\"/usr/bin/wyrl\" hook codex Stop", "/usr/bin/wyrl hook codex Stop"},
      // An unterminated quote is taken literally, cut at the first space.
      {"\"/a b/wyrl hook", "\"/a b/wyrl hook"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCmdPath(c.in), c.out) << c.in;
}

TEST(HookInspection, InstalledConflictOrNone) {
  const std::string want = "/opt/wyrl/bin/wyrl hook claude OnSessionEnd";
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    HookMatch verdict;
    std::string command;
  };
  // In these cases a conflict is an own command with the wanted arguments but another executable.
  // The same executable with another handler, or in legacy form, counts as None. The scan must go
  // on past a conflict, because a later exact match wins; otherwise the first conflict is kept.
  const Case cases[] = {
      {"nothing", {}, MatchNone, ""},
      {"user commands only", {"python3 x.py", "", "node y.js"}, MatchNone, ""},
      {"same command, uncleaned path",
       {"python3 x.py", "/opt//wyrl/bin/./wyrl hook claude OnSessionEnd"},
       MatchInstalled,
       "/opt//wyrl/bin/./wyrl hook claude OnSessionEnd"},
      {"another installation",
       {"/usr/local/bin/wyrl hook claude OnSessionEnd"},
       MatchConflict,
       "/usr/local/bin/wyrl hook claude OnSessionEnd"},
      {"first conflict counts",
       {"/usr/local/bin/wyrl hook claude OnSessionEnd", "/srv/wyrl hook claude OnSessionEnd"},
       MatchConflict,
       "/usr/local/bin/wyrl hook claude OnSessionEnd"},
      {"installed wins over an earlier conflict",
       {"/usr/local/bin/wyrl hook claude OnSessionEnd", want},
       MatchInstalled,
       want},
      {"same executable, other handler",
       {"/opt/wyrl/bin/wyrl hook claude CheckAuth"},
       MatchNone,
       ""},
      {"same executable, legacy form",
       {"/opt/wyrl/bin/wyrl claude-hook OnSessionEnd"},
       MatchNone,
       ""},
      {"quoted other installation",
       {"\"/home/dev/My Tools/wyrl\" hook claude OnSessionEnd"},
       MatchConflict,
       "\"/home/dev/My Tools/wyrl\" hook claude OnSessionEnd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MatchResult m = inspectCommands(c.commands, want);
    EXPECT_EQ(m.verdict, c.verdict);
    // The reported command is the entry as it stands in the file, uncleaned, not the normalised
    // wanted text.
    EXPECT_EQ(m.command, c.command);
  }
  // The quoted form of this installation finds its own entry again and is
  // not a conflict with another quoting of the same path.
  const std::string quoted = "\"/home/dev/My Tools/wyrl\" hook codex Stop";
  // Both quotings normalise to the same double-quoted text, so the single-quoted entry counts as
  // installed.
  EXPECT_EQ(inspectCommands({"'/home/dev/My Tools/wyrl' hook codex Stop"}, quoted).verdict,
            MatchInstalled);
  // Same quoted path but another event means different arguments, which is neither installed nor a
  // conflict.
  EXPECT_EQ(
      inspectCommands({"\"/home/dev/My Tools/wyrl\" hook codex SessionStart"}, quoted).verdict,
      MatchNone);
}

TEST(HookInspection, LegacyLookupFollowsCurrentOne) {
  const HookRegistration r = reg("/opt/wyrl/bin/wyrl", {"hook", "claude", "OnSessionEnd"});
  // Wraps a fixed command list as the lookup that inspectWithLegacy expects, counting each call
  // through the shared pointer.
  auto over = [](std::vector<std::string> commands, int* calls) {
    return [commands = std::move(commands), calls](const std::string& w) {
      ++*calls;
      return inspectCommands(commands, w);
    };
  };
  int calls = 0;
  LegacyMatchResult m =
      inspectWithLegacy(over({"/opt/wyrl/bin/wyrl claude-hook OnSessionEnd"}, &calls), r);
  // Only the legacy form of this executable is present, so the result is Installed with legacy set
  // and the legacy text as the command.
  EXPECT_EQ(m.verdict, MatchInstalled);
  EXPECT_TRUE(m.legacy);
  EXPECT_EQ(m.command, "/opt/wyrl/bin/wyrl claude-hook OnSessionEnd");

  // Another installation's entry, in either form, is a conflict.
  m = inspectWithLegacy(over({"/usr/bin/wyrl claude-hook OnSessionEnd"}, &calls), r);
  EXPECT_EQ(m.verdict, MatchConflict);
  EXPECT_EQ(m.command, "/usr/bin/wyrl claude-hook OnSessionEnd");
  // The other installation's legacy entry is reported as a conflict without the legacy flag.
  EXPECT_FALSE(m.legacy);

  calls = 0;
  m = inspectWithLegacy(over({}, &calls), reg("/opt/wyrl/bin/wyrl", {"sync"}));
  EXPECT_EQ(m.verdict, MatchNone);
  // A registration not starting with "hook" has no legacy form, so the lookup runs once, for the
  // current form only.
  EXPECT_EQ(calls, 1);
}

TEST(HookJSONFile, ReadsObjectsAndRejectsEverythingElse) {
  testing::ScratchDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;                   // "" when an empty object is expected
  };
  // A missing file, empty or whitespace-only content, and "null" all read as an empty object. Any
  // other parse failure is an error whose text follows Go's encoding/json messages.
  const Case cases[] = {
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"white space", " \n\t\r\n", ""},
      {"null", "null", ""},
      {"array", "[1, 2]",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"truncated object", "{\"a\": 1", "unexpected end of JSON input"},
      {"trailing garbage", "{} x", "invalid character 'x' after top-level value"},
      {"invalid UTF-8", "{\"a\": \"\xff\"}", "invalid UTF-8 at offset 7"},
      {"number out of range", "{\"a\": 1e400}",
       "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is built even for the "missing" case, where no file is written.
    const std::string path = dir.file(std::string(c.name) + ".json");
    if (c.content) dir.write(std::string(c.name) + ".json", *c.content);
    auto v = readJSONFile(path);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_TRUE(v->isObject());
      EXPECT_EQ(v->size(), 0u);
    } else {
      ASSERT_FALSE(v.has_value());
      // Parse errors are wrapped with the file's path.
      EXPECT_EQ(v.error().message(), "invalid JSON in " + path + ": " + c.error);
    }
  }
  // Any other read error is returned as it is.
  std::filesystem::create_directories(dir.file("adir.json"));
  // Reading a directory fails outside the parser, so the message lacks the "invalid JSON" prefix.
  auto v = readJSONFile(dir.file("adir.json"));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message().find("invalid JSON"), std::string::npos) << v.error().message();
}

TEST(HookJSONFile, WritesGoIndentedSortedText) {
  testing::ScratchDir dir;
  const std::string path = dir.file("a/b/settings.json");
  auto v = json::Parse(
      R"({"z": {"y": [1.0, 1e21, 0.0000001, 12345678901234567890, -0.5], "x": {}}, "html": "<a&b>",
          "e": [], "line": "a\u2028b", "b": true, "n": null})",
      {.float64Numbers = true});
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(writeJSONFile(path, *v).has_value());
  EXPECT_EQ(bytesOf(path),
            "{\n"
            "  \"b\": true,\n"
            "  \"e\": [],\n"
            "  \"html\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"line\": \"a\\u2028b\",\n"
            "  \"n\": null,\n"
            "  \"z\": {\n"
            "    \"x\": {},\n"
            "    \"y\": [\n"
            "      1,\n"
            "      1e+21,\n"
            "      1e-7,\n"
            "      12345678901234567000,\n"
            "      -0.5\n"
            "    ]\n"
            "  }\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a").c_str(), &st), 0);
  // The missing parent directories were created, and "a" got mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The new file itself gets mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(HookConfigFile, WritesThroughLinksAndKeepsMode) {
  testing::ScratchDir dir;
  const std::string real = dir.write("dotfiles/settings.json", "{}\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  std::filesystem::create_directories(dir.file("home"));
  // The relative link target resolves from home/, so it names the real file.
  std::filesystem::create_symlink("../dotfiles/settings.json", dir.file("home/settings.json"));

  ASSERT_TRUE(writeConfigFile(dir.file("home/settings.json"), "new\n").has_value());
  // The link is not replaced by a regular file; the bytes go to its target.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("home/settings.json")));
  EXPECT_EQ(bytesOf(real), "new\n");
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The target's existing 0600 mode survives the rewrite.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.file("dotfiles")))
    ++files;
  // Only the real file remains in its directory.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace wyrl::hooks
