// Cursor's descriptor: everything the generic machinery needs to know
// about the agent.
#pragma once

#include "internal/pipeline/provider.hpp"

namespace wyrl::cursor {

const pipeline::Provider& Agent();

}  // namespace wyrl::cursor
