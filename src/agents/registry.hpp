// The agents of this build: the one list every command walks.
#pragma once

#include <vector>

#include "internal/pipeline/provider.hpp"

namespace wyrl::agents {

// Every agent, in the order runs visit them.
pipeline::ProviderTable Registry();

// Every agent in the order commands that edit or show the agents' hook
// files walk them: Claude Code, Cursor, Codex.
std::vector<const pipeline::Provider*> HookFileOrder();

}  // namespace wyrl::agents
