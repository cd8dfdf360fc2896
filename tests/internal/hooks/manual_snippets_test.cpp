// The snippets printed for installing the hooks by hand must work: pasted
// into the agent's file, every registration checks as installed.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/setup_hooks.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/hooks/hooks_fixtures.hpp"
#include "support/scratch.hpp"

namespace wyrl::hooks {
namespace {

using namespace fixtures;

std::string printed(const Provider& p, const std::string& exe) {
  ::testing::internal::CaptureStdout();
  cmd::printManualInstructions(p, exe);
  return ::testing::internal::GetCapturedStdout();
}

// The snippet's lines after its title, without their two-space indentation.
std::string pasteable(const std::string& snippet, const std::string& title, const std::string& until = "") {
  EXPECT_TRUE(snippet.starts_with(title + "\n")) << snippet;
  std::string body = snippet.substr(std::min(snippet.size(), title.size() + 1));
  if (!until.empty()) body = body.substr(0, body.find(until));
  std::string out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start, end - start);
    if (line.starts_with("  ")) line.remove_prefix(2);
    out.append(line);
    out += '\n';
    start = end + 1;
  }
  return out;
}

TEST(HookManualSnippets, PastedSnippetsCheckAsInstalled) {
  for (const std::string& exe : {kExe, kSpacedExe}) {
    SCOPED_TRACE(exe);
    testing::ScratchDir dir;

    claude::ClaudeCodeProvider claude(dir.file("claude"));
    const std::string c = printed(claude, exe);
    EXPECT_TRUE(c.ends_with("  }\n\n")) << c;
    dir.write("claude/settings.json", pasteable(c, "  Claude Code (~/.claude/settings.json):"));
    expectAllInstalled(claude, exe);

    cursor::CursorProvider cursor(dir.file("cursor"));
    const std::string u = printed(cursor, exe);
    dir.write("cursor/hooks.json", pasteable(u, "  Cursor (~/.cursor/hooks.json):"));
    expectAllInstalled(cursor, exe);
    EXPECT_EQ(parseJSON(bytesOf(dir.file("cursor/hooks.json"))).find("version")->numberText(), "1");

    codex::CodexProvider codex(dir.file("codex"));
    const std::string x = printed(codex, exe);
    EXPECT_TRUE(x.ends_with("\n  ACTION REQUIRED FOR CODEX HOOKS\n"
                            "  Open Codex, run /hooks, and approve the Wyrlhaven hooks.\n"
                            "  Codex will not run these hooks until you approve them there.\n\n"))
        << x;
    dir.write("codex/config.toml", pasteable(x, "  Codex (~/.codex/config.toml):", "\n  ACTION REQUIRED"));
    expectAllInstalled(codex, exe);
    EXPECT_TRUE(codex.CheckHooksFeatureEnabled().value());
  }
}

TEST(HookManualSnippets, ClaudeSnippetText) {
  claude::ClaudeCodeProvider claude("/nonexistent");
  EXPECT_EQ(printed(claude, kExe),
            "  Claude Code (~/.claude/settings.json):\n"
            "  {\n"
            "    \"statusLine\": {\"type\": \"command\", \"command\": \"/opt/wyrl/bin/wyrl hook claude OnStatusLine\", "
            "\"padding\": 0},\n"
            "    \"hooks\": {\n"
            "      \"SessionEnd\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"/opt/wyrl/bin/wyrl hook claude "
            "OnSessionEnd\", \"timeout\": 30}]}],\n"
            "      \"SessionStart\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"/opt/wyrl/bin/wyrl hook "
            "claude OnSessionStart\", \"timeout\": 10}, {\"type\": \"command\", \"command\": \"/opt/wyrl/bin/wyrl hook "
            "claude CheckAuth\", \"timeout\": 10}]}]\n"
            "    }\n"
            "  }\n"
            "\n");
}

}  // namespace
}  // namespace wyrl::hooks
