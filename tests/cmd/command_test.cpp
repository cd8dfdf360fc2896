#include "cmd/command.hpp"

#include <gtest/gtest.h>

namespace wyrl::cmd {
namespace {

Status ok(Command&, const std::vector<std::string>&) { return {}; }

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
  EXPECT_EQ(RenderCommandTree(*root, false),
            "app         The app\n"
            "  grp\n"
            "    Alpha   upper case sorts first\n"
            "    zeta    last\n");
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
  ASSERT_TRUE(Execute(*root, {"sub", "-n5", "--log-level=debug", "-f"}, nullptr).has_value());
  EXPECT_EQ(seenLevel, "debug");
  EXPECT_EQ(seenName, "dflt");
  EXPECT_EQ(seenN, 5);
  EXPECT_TRUE(seenForce);
  EXPECT_TRUE(forceChanged);
  ASSERT_TRUE(Execute(*root, {"-l", "warn", "sub", "--name", "x", "--count", "7"}, nullptr).has_value());
  EXPECT_EQ(seenLevel, "warn");
  EXPECT_EQ(seenName, "x");
  EXPECT_EQ(seenN, 7);
}

TEST(CommandTree, ArgumentAndFlagErrors) {
  auto root = smallTree();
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
  EXPECT_TRUE(Execute(*root, {"one", "a"}, nullptr).has_value());
}

TEST(CommandTree, PreRunRunsBeforeTheCommandAndCanStopIt) {
  auto root = smallTree();
  bool ran = false;
  root->AddCommand(std::make_unique<Command>("go", "g"))
      ->SetRun([&](Command&, const std::vector<std::string>&) -> Status {
        ran = true;
        return {};
      });
  auto r = Execute(*root, {"go"}, [](Command& c) -> Status { return fail("blocked " + c.Path()); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "blocked app go");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace wyrl::cmd
