// The registry's rows against their hook files: every hook a file writes
// runs a command of its agent that has a handler, and the commands that
// find an agent from its hook file find the right row.
#include "agents/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace wyrl::agents {
namespace {

TEST(Registry, EveryRegisteredHookRunsAHandlerOfItsAgent) {
  for (const pipeline::Provider& row : Registry()) {
    SCOPED_TRACE(std::string(row.Name));
    ASSERT_TRUE(row.HookFile);
    const auto file = row.HookFile();
    EXPECT_EQ(ForHookFile(*file), &row);
    const auto regs = file->HookRegistrations("/opt/wyrl");
    EXPECT_FALSE(regs.empty());
    for (const hooks::HookRegistration& reg : regs) {
      ASSERT_EQ(reg.Args.size(), 3u) << reg.Event;
      EXPECT_EQ(reg.Args[0], "hook");
      EXPECT_EQ(reg.Args[1], row.Name);
      const auto e =
          std::find_if(row.HookEvents.begin(), row.HookEvents.end(),
                       [&](const pipeline::HookEvent& h) { return reg.Args[2] == h.Name; });
      ASSERT_NE(e, row.HookEvents.end()) << reg.Args[2];
      EXPECT_NE(e->Run, nullptr) << reg.Args[2];
    }
  }
}

// Only Claude Code's status line may be left out; Codex alone asks the
// user to approve its hooks after installation.
TEST(Registry, OptionalEventsAndNoticesBelongToTheirAgent) {
  for (const pipeline::Provider& row : Registry()) {
    SCOPED_TRACE(std::string(row.Name));
    const bool claude = row.DisplayName == "Claude Code";
    const bool codex = row.DisplayName == "Codex";
    EXPECT_EQ(pipeline::OptionalAgentEvents(row),
              claude ? std::vector<std::string>{"StatusLine"} : std::vector<std::string>{});
    EXPECT_EQ(row.PostInstallNotice.empty(), !codex);
    EXPECT_EQ(row.ConflictAdvice.empty(), !codex);
    EXPECT_EQ(row.MissingAdvice.empty(), !codex);
    // The doctor has advice for every optional check the hook file offers.
    const auto file = row.HookFile();
    EXPECT_EQ(row.ApprovalAdvice.empty(),
              dynamic_cast<const hooks::hooksTrustProvider*>(file.get()) == nullptr);
    EXPECT_EQ(row.LegacyFileAdvice.empty(),
              dynamic_cast<const hooks::legacyHooksProvider*>(file.get()) == nullptr);
    EXPECT_TRUE(row.ManualSnippet);
    EXPECT_TRUE(row.ConfigSection);
  }
}

}  // namespace
}  // namespace wyrl::agents
