// Detached children: work that may take long runs in a new session of the
// same executable, with its output appended to the log, never waited for.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::detach {

// True in a child started by spawnDefault (WYRL_HOOK_DETACHED=1).
bool IsDetachedChild();

// Starts this executable with args; input (when not empty) is written to the
// child's standard input through a pipe.
Status spawnDefault(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace wyrl::detach
