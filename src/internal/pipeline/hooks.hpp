// The agents' hook handlers: short-lived processes that read the agent's
// JSON on standard input, print at most one JSON line for the agent, and
// hand long work to detached children.
#pragma once

#include <string>

#include "internal/errors/errors.hpp"
#include "internal/types/config.hpp"
#include "internal/types/hook_input.hpp"

namespace wyrl::pipeline {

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

struct Provider;

// Claude Code's hook events; `p` is the row the command belongs to.
Status RunClaudeCheckAuth(const Provider& p);
Status RunClaudeOnSessionStart(const Provider& p);
Status RunClaudeOnSessionEnd(const Provider& p);
Status RunClaudeOnStatusLine(const Provider& p);

// Why a status-line payload was refused; the cause holds the detail (the
// fields present, the decoding error, the refused id).
inline constexpr Sentinel ErrStatuslineMissingSessionID{"missing session_id"};
inline constexpr Sentinel ErrStatuslineBadSessionID{"parsing session_id"};
inline constexpr Sentinel ErrStatuslineInvalidSessionID{"invalid session_id"};

// The status-line capture line for a payload (keys in byte order, plus
// "timestamp"), or an error naming what was wrong; sessionID is filled.
Result<std::string> buildStatuslineCapture(const std::string& payload, int64_t now,
                                           std::string& sessionID);

}  // namespace wyrl::pipeline
