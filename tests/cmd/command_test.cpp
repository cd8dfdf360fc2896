/*
 * Tests the command-line framework: a tree of Command nodes built with chained flag setters, the
 * listing RenderCommandTree prints, and Execute, which walks the arguments down to one command,
 * parses flags, checks argument counts and runs a pre-run hook before the command's run function.
 * Flags marked persistent, the trailing true on StringFlag, reach every descendant; other flags
 * belong to their own command only. Errors come back as a failed Status whose message the tests
 * compare word for word.
 */
#include "cmd/command.hpp"

#include <gtest/gtest.h>

namespace wyrl::cmd {
namespace {

// A run function that does nothing, used where only parsing or the listing is under test.
Status ok(Command&, const std::vector<std::string>&) { return {}; }

// The tree holds each case the listing filters on: a group with no run of its own but runnable
// children, a hidden command, a deprecated one, and one with neither a run nor children.
std::unique_ptr<Command> smallTree() {
  auto root = std::make_unique<Command>("app", "The app");
  root->StringFlag("log-level", 'l', "", "level", true);
  root->SetRun(ok);
  auto& grp = *root->AddCommand(std::make_unique<Command>("grp", ""));
  grp.AddCommand(std::make_unique<Command>("zeta", "last"))->SetRun(ok);
  grp.AddCommand(std::make_unique<Command>("Alpha", "upper case sorts first"))->SetRun(ok);
  root->AddCommand(std::make_unique<Command>("secret", "hidden one"))->SetHidden().SetRun(ok);
  root->AddCommand(std::make_unique<Command>("old", "deprecated one"))->SetDeprecated("use x").SetRun(ok);
  root->AddCommand(std::make_unique<Command>("empty", "no runnable children"));
  return root;
}

TEST(CommandTree, RenderSortsPadsAndHides) {
  auto root = smallTree();
  // Without all, hidden, deprecated and non-runnable leaf commands drop out; names sort byte-wise
  // so Alpha precedes zeta, nesting indents by two spaces, and descriptions line up at one column,
  // twelve characters in here.
  EXPECT_EQ(RenderCommandTree(*root, false),
            "app         The app\n"
            "  grp\n"
            "    Alpha   upper case sorts first\n"
            "    zeta    last\n");
  // With all set, each dropped command appears, padded to the same column.
  std::string all = RenderCommandTree(*root, true);
  EXPECT_NE(all.find("  secret    hidden one\n"), std::string::npos);
  EXPECT_NE(all.find("  old       deprecated one\n"), std::string::npos);
  EXPECT_NE(all.find("  empty     no runnable children\n"), std::string::npos);
}

TEST(CommandTree, FlagsPersistAndParseInAnyPosition) {
  auto root = std::make_unique<Command>("app", "The app");
  root->StringFlag("log-level", 'l', "", "level", true);
  std::string seenLevel, seenName;
  int64_t seenN = 0;
  bool seenForce = false, forceChanged = false;
  auto& sub = *root->AddCommand(std::make_unique<Command>("sub", "s"));
  // Setters return the command so flags chain; count defaults to 50 and name to dflt.
  sub.StringFlag("name", 0, "dflt", "name")
      .IntFlag("count", 'n', 50, "count")
      .BoolFlag("force", 'f', "force")
      .SetRun([&](Command& c, const std::vector<std::string>&) -> Status {
        seenLevel = c.GetString("log-level");
        seenName = c.GetString("name");
        seenN = c.GetInt("count");
        seenForce = c.GetBool("force");
        forceChanged = c.Changed("force");
        return {};
      });
  // A short flag may carry its value attached, as in -n5, and the root's persistent flag may
  // follow the subcommand; force counts as changed because it was given.
  ASSERT_TRUE(Execute(*root, {"sub", "-n5", "--log-level=debug", "-f"}, nullptr).has_value());
  EXPECT_EQ(seenLevel, "debug");
  EXPECT_EQ(seenName, "dflt");
  EXPECT_EQ(seenN, 5);
  EXPECT_TRUE(seenForce);
  EXPECT_TRUE(forceChanged);
  // The persistent flag may also precede the subcommand, with its value as a separate word.
  ASSERT_TRUE(Execute(*root, {"-l", "warn", "sub", "--name", "x", "--count", "7"}, nullptr).has_value());
  EXPECT_EQ(seenLevel, "warn");
  EXPECT_EQ(seenName, "x");
  EXPECT_EQ(seenN, 7);
}

TEST(CommandTree, ArgumentAndFlagErrors) {
  auto root = smallTree();
  // one takes exactly one argument; pick forbids mode and status together.
  root->AddCommand(std::make_unique<Command>("one", "o"))->SetArgs(ExactArgs(1)).SetRun(ok);
  root->AddCommand(std::make_unique<Command>("pick", "p"))
      ->StringFlag("mode", 0, "", "m")
      .BoolFlag("status", 0, "s")
      .MarkMutuallyExclusive("mode", "status")
      .SetRun(ok);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"one"}, "accepts 1 arg(s), received 0"},
      {{"one", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"grp", "zeta", "extra"}, "unknown command \"extra\" for \"app grp zeta\""},
      {{"grp", "zeta", "--nope"}, "unknown flag: --nope"},
      {{"grp", "zeta", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"pick", "--mode", "x", "--status"},
       "if any flags in the group [mode status] are set none of the others can be; [mode status] were all set"},
  };
  for (const auto& c : cases) {
    auto r = Execute(*root, c.args, nullptr);
    ASSERT_FALSE(r.has_value()) << c.args[0];
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The same command succeeds once it gets its one argument.
  EXPECT_TRUE(Execute(*root, {"one", "a"}, nullptr).has_value());
}

// Each command parses the flags of the whole line: its own and its ancestors'
// persistent ones. A parent's local flag never reaches a subcommand, wherever
// it stands, and a value left by an earlier run never leaks into the next.
TEST(CommandTree, FlagsBelongToTheCommandTheLineNames) {
  // version is local to the root, so it is unknown under sync.
  auto root = std::make_unique<Command>("app", "The app");
  root->StringFlag("log-level", 'l', "", "level", true).BoolFlag("version", 'v', "version");
  std::string ran;
  // Each run records which command ran and the flags it sees; a flag the command lacks reads as
  // empty and a bool it owns as true or false, which shows exactly which flags each command holds.
  auto record = [&ran](const std::string& what) {
    return [&ran, what](Command& c, const std::vector<std::string>&) -> Status {
      ran = what + " provider=" + c.GetString("provider") + " existing=" + c.GetString("existing") +
            " all=" + c.GetString("all") + " level=" + c.GetString("log-level");
      return {};
    };
  };
  root->SetRun(record("app"));
  auto& sync = *root->AddCommand(std::make_unique<Command>("sync", "s"));
  sync.StringFlag("provider", 0, "", "p").BoolFlag("existing", 0, "e").SetRun(record("sync"));
  sync.AddCommand(std::make_unique<Command>("backfill", "b"))
      ->StringFlag("provider", 0, "", "p")
      .BoolFlag("all", 0, "a")
      .SetRun(record("backfill"));
  auto& auth = *root->AddCommand(std::make_unique<Command>("auth", "a"));
  auth.BoolFlag("force", 0, "f").SetRun(record("auth"));
  auth.AddCommand(std::make_unique<Command>("logout", "l"))->SetRun(record("logout"));

  struct Case {
    std::vector<std::string> args;
    std::string ran;  // empty: the line is refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {{"sync", "--provider", "claude", "backfill"}, "backfill provider=claude existing= all=false level=", ""},
      {{"sync", "backfill", "--provider=claude", "--all"}, "backfill provider=claude existing= all=true level=", ""},
      {{"sync", "--provider", "codex"}, "sync provider=codex existing=false all= level=", ""},
      {{"sync", "--existing"}, "sync provider= existing=true all= level=", ""},
      {{"-l", "debug", "sync", "backfill"}, "backfill provider= existing= all=false level=debug", ""},
      {{"sync", "backfill", "--log-level", "warn"}, "backfill provider= existing= all=false level=warn", ""},
      {{"sync", "backfill", "--existing"}, "", "unknown flag: --existing"},
      {{"sync", "--existing", "backfill"}, "", "unknown flag: --existing"},
      {{"auth", "logout", "--force"}, "", "unknown flag: --force"},
      {{"auth", "--force=true", "logout"}, "", "unknown flag: --force"},
      {{"sync", "-v"}, "", "unknown shorthand flag: 'v' in -v"},
      {{"sync", "backfill", "--bogus"}, "", "unknown flag: --bogus"},
      {{"--bogus", "sync"}, "", "unknown flag: --bogus"},
      {{"sync", "extra", "backfill"}, "", "unknown command \"extra\" for \"app sync\""},
  };
  for (const auto& c : cases) {
    const std::string line = ::testing::PrintToString(c.args);
    // Cleared each time so a refused line is seen not to have run anything.
    ran.clear();
    auto r = Execute(*root, c.args, nullptr);
    if (c.ran.empty()) {
      ASSERT_FALSE(r.has_value()) << line;
      EXPECT_EQ(r.error().message(), c.error) << line;
      EXPECT_EQ(ran, "") << line;
    } else {
      ASSERT_TRUE(r.has_value()) << line << ": " << r.error().message();
      EXPECT_EQ(ran, c.ran) << line;
    }
  }
}

TEST(CommandTree, PreRunRunsBeforeTheCommandAndCanStopIt) {
  auto root = smallTree();
  bool ran = false;
  root->AddCommand(std::make_unique<Command>("go", "g"))
      ->SetRun([&](Command&, const std::vector<std::string>&) -> Status {
        ran = true;
        return {};
      });
  // The hook receives the resolved command, here app go, and its failure is returned before the
  // run function is called.
  auto r = Execute(*root, {"go"}, [](Command& c) -> Status { return fail("blocked " + c.Path()); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "blocked app go");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace wyrl::cmd
