// What every agent's hook file must do alike, as one typed table over the
// three agents; each row adds what its agent's file looks like.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/hooks/hooks.hpp"
#include "internal/hooks/hooks_fixtures.hpp"
#include "support/scratch.hpp"

namespace wyrl::hooks {
namespace {

using namespace fixtures;

// Builds the TOML text expected for one Codex hook: a leading newline, a [[hooks.<event>]] table,
// a blank line, then its [[hooks.<event>.hooks]] entry of type "command". For "Stop" it gives
// "\n[[hooks.Stop]]\n\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = <quotedCommand>\n". The
// caller passes the command already as a TOML string.
std::string codexBlock(const std::string& event, const std::string& quotedCommand) {
  return "\n[[hooks." + event + "]]\n\n[[hooks." + event +
         ".hooks]]\ntype = \"command\"\ncommand = " + quotedCommand + "\n";
}

// Each row inherits Provider, kDir and kFile from its agent struct. It adds the display name, the
// file's path under HOME, a user file to start from, and two checks: one on the file after a
// quoted install, one comparing the file after removal with the user's original.
struct ClaudeRow : ClaudeAgent {
  static constexpr const char* kName = "Claude Code";
  static constexpr const char* kHomeFile = ".claude/settings.json";
  static std::string userFile() {
    return R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": "echo mine"}]}]}})";
  }
  static void expectQuotedInstall(const std::string& installed, const std::string&) {
    // Claude's quoted command is checked through its statusLine entry. The original text is not
    // needed, so the second parameter is unnamed.
    EXPECT_EQ(parseJSON(installed).find("statusLine")->find("command")->str(),
              "\"/home/dev/My Tools/wyrl\" hook claude OnStatusLine");
  }
  // The user's entries come back by value (the file is rewritten as JSON).
  static void expectRestored(const std::string& after, const std::string& original) {
    // Comparing canonical texts ignores key order and number spelling, so only the values must
    // survive install and removal.
    EXPECT_EQ(canonicalJSON(after), canonicalJSON(original));
  }
};

struct CodexRow : CodexAgent {
  static constexpr const char* kName = "Codex";
  static constexpr const char* kHomeFile = ".codex/config.toml";
  static std::string userFile() { return corpusFile("codex/0maru-dotfiles/config.toml"); }
  // The program's blocks are appended after the user's text, which stays byte for byte.
  static void expectQuotedInstall(const std::string& installed, const std::string& original) {
    // The expected bytes are the original, one "\n", then the Stop block and then the SessionStart
    // block, in that order. The TOML string holds the shell-quoted path, so its inner double
    // quotes appear backslash-escaped.
    EXPECT_EQ(installed,
              original + "\n" +
                  codexBlock("Stop", R"("\"/home/dev/My Tools/wyrl\" hook codex Stop")") +
                  codexBlock("SessionStart",
                             R"("\"/home/dev/My Tools/wyrl\" hook codex SessionStart")"));
  }
  static void expectRestored(const std::string& after, const std::string& original) {
    // Codex removal must give back the exact bytes, unlike the JSON rows, which only need equal
    // values.
    EXPECT_EQ(after, original);
  }
};

struct CursorRow : CursorAgent {
  static constexpr const char* kName = "Cursor";
  static constexpr const char* kHomeFile = ".cursor/hooks.json";
  static std::string userFile() { return corpusFile("cursor/0000can0000-metalliksa/hooks.json"); }
  // Cursor has no extra check on the installed file beyond expectAllInstalled.
  static void expectQuotedInstall(const std::string&, const std::string&) {}
  static void expectRestored(const std::string& after, const std::string& original) {
    EXPECT_EQ(canonicalJSON(after), canonicalJSON(original));
  }
};

// The fixture is instantiated with the row itself. This works because each row is also its agent
// struct.
template <class Row>
class EveryAgentHooks : public AgentHooks<Row> {};

using Rows = ::testing::Types<ClaudeRow, CodexRow, CursorRow>;
// Each TYPED_TEST below runs once for each of the three row types.
TYPED_TEST_SUITE(EveryAgentHooks, Rows);

TYPED_TEST(EveryAgentHooks, QuotedExecutableInstallsChecksAndRemoves) {
  const std::string original = TypeParam::userFile();
  this->write(original);
  // kSpacedExe needs quoting, so every installed command takes the quoted form.
  ASSERT_TRUE(this->provider_.InstallHooks(kSpacedExe).has_value());
  expectAllInstalled(this->provider_, kSpacedExe);
  TypeParam::expectQuotedInstall(this->bytes(), original);
  // A second install changes nothing.
  const std::string once = this->bytes();
  ASSERT_TRUE(this->provider_.InstallHooks(kSpacedExe).has_value());
  // Byte equality shows that the repeated install neither duplicates entries nor rewrites the
  // file.
  EXPECT_EQ(this->bytes(), once);
  expectAllInstalled(this->provider_, kSpacedExe);
  // Seen from an installation elsewhere, the quoted entries are conflicts.
  for (const HookStatus& s : checked(this->provider_, kExe)) EXPECT_TRUE(s.Conflict) << s.Event;
  // RemoveHooks takes no executable, yet it must find and drop the quoted entries written above.
  ASSERT_TRUE(this->provider_.RemoveHooks().has_value());
  TypeParam::expectRestored(this->bytes(), original);
}

TYPED_TEST(EveryAgentHooks, LocationAndDetection) {
  testing::ScratchDir home;
  // HOME is pointed at the scratch directory, so the default-constructed provider resolves its
  // file inside it.
  testing::ScopedEnv env("HOME", home.path());
  typename TypeParam::Provider p;
  EXPECT_EQ(p.Name(), TypeParam::kName);
  EXPECT_EQ(p.HooksFilePath().value(), home.path() + "/" + TypeParam::kHomeFile);
  // Detection follows the agent's configuration directory: IsInstalled turns true once the hook
  // file's parent directory exists, even though no file has been written.
  EXPECT_FALSE(p.IsInstalled());
  std::filesystem::create_directories(
      std::filesystem::path(home.file(TypeParam::kHomeFile)).parent_path());
  EXPECT_TRUE(p.IsInstalled());
}

}  // namespace
}  // namespace wyrl::hooks
