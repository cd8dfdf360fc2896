// Detached children: work that may take long runs in a new session of the
// same executable, with its output appended to the log, never waited for.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/platform/process.hpp"

namespace wyrl::detach {

// True in a child started by spawnDefault (WYRL_HOOK_DETACHED=1).
bool IsDetachedChild();

// Starts this executable with args; input (when not empty) is written to the
// child's standard input through a pipe.
Status spawnDefault(const std::vector<std::string>& args, const std::string& input = "");

// Starts argv detached without ever leaving a zombie behind: a short-lived
// intermediate process starts it and exits at once, and is reaped here, so
// the child belongs to the system's reaper and a long-running caller never
// has to wait for it. Returns once the child is started and its input (if
// any) was handed over; a start failure is reported as the error.
Status spawnReaped(const std::vector<std::string>& argv, const platform::DetachOptions& opts);

}  // namespace wyrl::detach
