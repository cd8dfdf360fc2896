// `wyrl init setup-hooks` (also the hidden, deprecated `wyrl setup-hooks`):
// install, remove or show the program's hooks in every supported agent, and
// the printing routines `wyrl init` shares.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.hpp"
#include "internal/errors/errors.hpp"
#include "internal/hooks/hooks.hpp"

namespace wyrl::cmd {

// The providers every "all agents" command walks, always in this order:
// Claude Code, Cursor, Codex (default configuration locations).
std::vector<std::unique_ptr<hooks::Provider>> hookProviders();

// The run step: --check wins over --remove; otherwise install.
Status RunSetupHooks(const Command& cmd);

// Interactive install, one prompt per detected agent. Always succeeds;
// failures are printed per agent.
Status runHookInstall(const std::string& executable);

// Removes the hooks from every agent; fails with the joined per-agent errors.
Status runHookRemove();

// Prints every agent's hook status. Fails only when the executable's path
// cannot be resolved.
Status runHookCheck();

// A snippet the user can paste into the agent's file by hand.
void printManualInstructions(const hooks::Provider& provider, const std::string& executable);

// What the agent asks of the user once its hooks are installed (Codex runs
// them only after the user approves them), if anything.
void printPostInstallNotice(const hooks::Provider& provider);

}  // namespace wyrl::cmd
