// The agents' hook handlers: short-lived processes that read the agent's
// JSON on standard input, print at most one JSON line for the agent, and
// hand long work to detached children.
#pragma once

#include <string>

#include "internal/errors/errors.hpp"
#include "internal/types/config.hpp"
#include "internal/types/hook_input.hpp"

namespace wyrl::cmd {

// Reads and decodes the hook input; a terminal on standard input is empty
// input.
Result<types::HookInput> ReadStdinInput();
Result<types::HookInput> DecodeHookInput(const std::string& data);

// The "cwd" of the hook input, or "" (never fails).
std::string readHookCwd();

// Whether a usable login exists; prints the authentication-failure line for
// broken credentials.
bool ensureHookAuth();

// The monitoring message for the session's working directory.
void printSessionStartWarning(const std::string& cwd);

// Uploads one session file as a single artifact ("raw-hook").
Status uploadRawHook(const std::string& provider, const std::string& path, const types::Config& cfg);

Status RunClaudeCheckAuth();
Status RunClaudeOnSessionStart();
Status RunClaudeOnSessionEnd();
Status RunClaudeOnStatusLine();

// The status-line capture line for a payload (keys in byte order, plus
// "timestamp"), or an error naming what was wrong; sessionID is filled.
Result<std::string> buildStatuslineCapture(const std::string& payload, int64_t now,
                                           std::string& sessionID);

}  // namespace wyrl::cmd
