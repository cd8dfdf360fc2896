// The resolved run-time configuration of every uploading command.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/settings/settings.hpp"
#include "internal/types/config.hpp"

namespace wyrl::pipeline {

// Settings, provider locations and a fresh access token (refreshed first
// when it expires within five minutes). No stored login is not an error:
// the token is then empty. Staff accounts also get their dev profiles as
// extra endpoints, each with the profile's own fresh token, or the primary
// token (and a warn log line) when the profile's cannot be had.
Result<types::Config> loadConfig();

// The configured Claude Code session directories, each trimmed, blank ones
// dropped; <home>/.claude/projects when none is left.
std::vector<std::string> resolveClaudeSessionDirs(const settings::StringOrStringSlice& dirs,
                                                  const std::string& home);

}  // namespace wyrl::pipeline
