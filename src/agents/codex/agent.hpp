// Codex's descriptor: everything the generic machinery needs to know
// about the agent.
#pragma once

#include "internal/pipeline/provider.hpp"

namespace wyrl::codex {

const pipeline::Provider& Agent();

}  // namespace wyrl::codex
