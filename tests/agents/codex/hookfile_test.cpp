#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/hooks/hooks.hpp"
#include "internal/hooks/hooks_fixtures.hpp"
#include "support/scratch.hpp"

namespace wyrl::hooks {
namespace {

using namespace fixtures;

std::string block(const std::string& event, const std::string& quotedCommand) {
  return "\n[[hooks." + event + "]]\n\n[[hooks." + event +
         ".hooks]]\ntype = \"command\"\ncommand = " + quotedCommand + "\n";
}
const std::string kStopBlock = block("Stop", "\"/opt/wyrl/bin/wyrl hook codex Stop\"");
const std::string kStartBlock =
    block("SessionStart", "\"/opt/wyrl/bin/wyrl hook codex SessionStart\"");
const std::string kBlocks = kStopBlock + kStartBlock;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using CodexHooks = AgentHooks<CodexAgent>;

TEST_F(CodexHooks, InstallCheckRemoveKeepTheUsersTextByteForByte) {
  const std::string dotfiles = corpusFile("codex/0maru-dotfiles/config.toml");
  const std::string projects = corpusFile("codex/xu-wentao-dotfile/config.toml");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string installed;               // the whole text after install
    std::string removed;                 // the whole text after removal
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "[features]\nhooks = true\n\n" + kBlocks,
       "[features]\nhooks = true\n"},
      {"empty file", "", "[features]\nhooks = true\n\n" + kBlocks, "[features]\nhooks = true\n"},
      {"corpus: flag already on, features last", dotfiles, dotfiles + "\n" + kBlocks, dotfiles},
      {"corpus: features without the key, more tables after it", projects,
       replaced(projects, "\n[plugins.", "\nhooks = true\n[plugins.") + "\n" + kBlocks,
       replaced(projects, "\n[plugins.", "\nhooks = true\n[plugins.")},
      {"no features table, no final newline", "# my settings\nmodel = \"o3\"",
       "# my settings\nmodel = \"o3\"\n\n[features]\nhooks = true\n\n" + kBlocks,
       "# my settings\nmodel = \"o3\"\n\n[features]\nhooks = true\n"},
      {"flag off with a comment", "[features]\nhooks = false # not yet\nother = 1\n",
       "[features]\nhooks = true\nother = 1\n\n" + kBlocks,
       "[features]\nhooks = true\nother = 1\n"},
      {"features table without the key before another table",
       "[features]\nx = 1 # keep\n\n[tui]\ny = [1, 2]\n",
       "[features]\nx = 1 # keep\n\nhooks = true\n[tui]\ny = [1, 2]\n\n" + kBlocks,
       "[features]\nx = 1 # keep\n\nhooks = true\n[tui]\ny = [1, 2]\n"},
      {"features table last without the key", "a = 1\n[features]\nx = true\n",
       "a = 1\n[features]\nx = true\nhooks = true\n\n" + kBlocks,
       "a = 1\n[features]\nx = true\nhooks = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    if (c.content) write(*c.content);

    ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
    EXPECT_EQ(bytes(), c.installed);
    expectAllInstalled(provider_, kExe);
    EXPECT_TRUE(provider_.CheckHooksFeatureEnabled().value());

    ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
    EXPECT_EQ(bytes(), c.installed);

    ASSERT_TRUE(provider_.RemoveHooks().has_value());
    EXPECT_EQ(bytes(), c.removed);
    for (const HookStatus& s : checked(provider_, kExe))
      EXPECT_FALSE(s.Installed || s.Conflict) << s.Event;
  }
}

TEST_F(CodexHooks, LegacyCommandLinesAreRewrittenInPlace) {
  const std::string legacy = "[features]\nhooks = true\n" +
                             block("Stop", "\"/opt/wyrl/bin/wyrl codex-hook Stop\"") +
                             "\n# my own notes\n[tui]\nx = 1\n";
  write(legacy);
  auto st = checked(provider_, kExe);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_TRUE(st[0].Installed && st[0].Legacy);
  EXPECT_EQ(st[0].Command, "/opt/wyrl/bin/wyrl codex-hook Stop");

  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  EXPECT_EQ(bytes(), replaced(legacy, "codex-hook Stop", "hook codex Stop") + "\n" + kStartBlock);
  expectAllInstalled(provider_, kExe);
}

TEST_F(CodexHooks, BothFormsPresentReplacesTheProgramsBlocks) {
  write("[features]\nhooks = true\n" + block("Stop", "\"/opt/wyrl/bin/wyrl codex-hook Stop\"") +
        kStopBlock + block("SessionStart", "\"echo hi\"") + "\n[tui]\nx = 1\n");
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  expectAllInstalled(provider_, kExe);
  const std::string text = bytes();
  EXPECT_EQ(count(text, "codex-hook"), 0u);
  EXPECT_EQ(count(text, "[[hooks.Stop]]"), 1u);
  EXPECT_EQ(count(text, "command = \"echo hi\""), 1u);
  EXPECT_NE(text.find("\n[tui]\nx = 1\n"), std::string::npos);
}

TEST_F(CodexHooks, MixedBlocksAndForeignInstallationsStay) {
  const std::string mixed =
      "[[hooks.Stop]]\nmatcher = \"*\"\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"echo "
      "mine\"\n"
      "[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"/opt/wyrl/bin/wyrl hook codex Stop\"\n"
      "[[hooks.SessionStart]]\n[[hooks.SessionStart.hooks]]\ncommand = \"/usr/local/bin/wyrl hook "
      "codex SessionStart\"\n";
  write(mixed);
  auto st = checked(provider_, kExe);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_TRUE(st[0].Installed);
  EXPECT_TRUE(st[1].Conflict);
  EXPECT_EQ(st[1].Command, "/usr/local/bin/wyrl hook codex SessionStart");

  // Install adds nothing beside the other installation and keeps the mixed block.
  ASSERT_TRUE(provider_.InstallHooks(kExe).has_value());
  EXPECT_EQ(bytes(), mixed + "\n[features]\nhooks = true\n");

  // Removal takes the other installation's block (only own commands) and
  // leaves the block that mixes the user's command with the program's.
  ASSERT_TRUE(provider_.RemoveHooks().has_value());
  EXPECT_EQ(bytes(),
            mixed.substr(0, mixed.find("[[hooks.SessionStart]]")) + "[features]\nhooks = true\n");
}

TEST_F(CodexHooks, RemoveKeepsFeatureFlagAndTrustEntries) {
  const std::string kept =
      "[features]\nhooks = true\n\n[hooks.state.\"abc\"]\ntrusted_hash = \"sha256:1\"\n";
  write(kept + "\n" + kBlocks);
  EXPECT_TRUE(provider_.CheckHooksTrustPresent().value());
  ASSERT_TRUE(provider_.RemoveHooks().has_value());
  EXPECT_EQ(bytes(), kept);

  // Nothing of ours: nothing is written; a missing file stays missing.
  ASSERT_TRUE(provider_.RemoveHooks().has_value());
  EXPECT_EQ(bytes(), kept);
  std::filesystem::remove(path());
  ASSERT_TRUE(provider_.RemoveHooks().has_value());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(CodexHooks, FeatureFlagAndTrustChecks) {
  struct Case {
    std::optional<std::string> content;
    bool feature;
    bool trust;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {"  \n", false, false},
      {"[features]\nhooks = false\n", false, false},
      {"[features]\ncodex_hooks = true\n", false, false},
      {"[features]\nhooks = true\n[hooks.state.a]\ntrusted_hash = \"  \"\n[hooks.state.b]\n", true,
       false},
      {"[hooks.state.a]\ntrusted_hash = \"\"\n[hooks.state.b]\ntrusted_hash = \"sha256:x\"\n",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    std::filesystem::remove(path());
    if (c.content) write(*c.content);
    EXPECT_EQ(provider_.CheckHooksFeatureEnabled().value(), c.feature);
    EXPECT_EQ(provider_.CheckHooksTrustPresent().value(), c.trust);
  }
}

TEST_F(CodexHooks, UnreadableOrRiskyEditsAreRefusedAndTheFileStays) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // expected prefix
  };
  const Case cases[] = {
      {"broken header", "[features\nhooks = true\n", "invalid TOML in " + path() + ": toml: line "},
      {"flag of the wrong type", "[features]\nhooks = \"yes\"\n",
       "invalid TOML in " + path() +
           ": toml: line 2 (key \"features.hooks\"): incompatible types: TOML value has type "
           "string; destination "
           "has type bool"},
      {"hook groups of the wrong type", "[hooks]\nStop = 3\n",
       "invalid TOML in " + path() + ": toml: line 2 (key \"hooks.Stop\")"},
      {"invalid UTF-8", "a = \"\xff\"\n", "invalid TOML in " + path() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.content);
    for (auto r : {provider_.InstallHooks(kExe), provider_.RemoveHooks()}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
    auto k = provider_.CheckHooks(kExe);
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(k.error().message().starts_with(c.error)) << k.error().message();
    EXPECT_EQ(bytes(), c.content);
  }

  // "[ features ]" is the features table too, so the appended one would be
  // a second definition: the edit does not parse and is refused.
  write("[ features ]\nx = 1\n");
  auto r = provider_.InstallHooks(kExe);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("invalid TOML in " + path())) << r.error().message();
  EXPECT_EQ(bytes(), "[ features ]\nx = 1\n");

  // A line inside a multi-line string looks like a table header: the flag
  // would land inside the user's text. The result parses, but it changes a
  // value of the user's, so it is refused.
  const std::string tricky = "[features]\nnote = \"\"\"\n[not a table]\n\"\"\"\n";
  write(tricky);
  r = provider_.InstallHooks(kExe);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "refusing to write " + path() +
                                     ": the edit would change settings other than the wyrl hooks");
  EXPECT_EQ(bytes(), tricky);

  // A path that cannot be read as a file fails every operation.
  std::filesystem::remove(path());
  std::filesystem::create_directories(path());
  EXPECT_FALSE(provider_.InstallHooks(kExe).has_value());
  EXPECT_FALSE(provider_.RemoveHooks().has_value());
  EXPECT_FALSE(provider_.CheckHooks(kExe).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(path()));
}

TEST(CodexHooksLocation, LegacyFileAndTrustInterface) {
  testing::ScratchDir home;
  testing::ScopedEnv env("HOME", home.path());
  codex::CodexProvider p;
  EXPECT_EQ(p.LegacyHooksFilePath().value(), home.path() + "/.codex/hooks.json");
  const Provider& base = p;
  EXPECT_NE(dynamic_cast<const hooksTrustProvider*>(&base), nullptr);
  EXPECT_EQ(dynamic_cast<const hooksTrustProvider*>(static_cast<const Provider*>(nullptr)),
            nullptr);
}

}  // namespace
}  // namespace wyrl::hooks
