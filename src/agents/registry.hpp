// The agents of this build: the one list every command walks.
#pragma once

#include <vector>

#include "internal/pipeline/provider.hpp"

namespace wyrl::agents {

// Every agent, in the order runs visit them.
pipeline::ProviderTable Registry();

// Every agent in the order commands that edit or show the agents' hook
// files walk them: Claude Code, Cursor, Codex, then any further agent in
// run order.
std::vector<const pipeline::Provider*> HookFileOrder();

// The agent whose hook file `file` edits (its DisplayName is the file's
// Name()), or nullptr.
const pipeline::Provider* ForHookFile(const hooks::Provider& file);

}  // namespace wyrl::agents
