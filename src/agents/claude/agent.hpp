// Claude Code's descriptor: everything the generic machinery needs to know
// about the agent.
#pragma once

#include "internal/pipeline/provider.hpp"

namespace wyrl::claude {

const pipeline::Provider& Agent();

}  // namespace wyrl::claude
