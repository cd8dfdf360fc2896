// Run steps of the commands, grouped by feature. Each returns the command's
// error; the entry point prints it.
#pragma once

#include <string>
#include <vector>

#include "cmd/command.hpp"

namespace wyrl::cmd {

// Version output of `wyrl -v` and `wyrl version`.
Status PrintVersion();

// `wyrl config logs`.
Status RunConfigLogs(int64_t lines);

// `wyrl hook` run directly (no or an unknown provider).
Status RunHookRoot(const std::vector<std::string>& args);

// The error of a command whose feature is not built into this binary yet.
Status NotImplemented(const Command& cmd);

// Automatic update decision of the pre-run: true when no update is tried.
bool shouldSkipAutoUpdate(const std::string& version, const std::string& commandPath,
                          const std::string& commandName);

}  // namespace wyrl::cmd
