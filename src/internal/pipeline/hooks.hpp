// The agents' hook handlers: short-lived processes that read the agent's
// JSON on standard input, print at most one JSON line for the agent, and
// hand long work to detached children.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/types/config.hpp"
#include "internal/types/hook_input.hpp"

namespace wyrl::pipeline {

// Time limits of the hook processes, below the time the agent gives each
// hook before it kills it (10 s for session start, 30 s for session end):
// every network step and the wait for the credentials lock end by then, so
// a stalled server makes a hook give up on its own, never be killed
// halfway through a token refresh.
inline constexpr std::chrono::seconds kSessionStartBudget{8};
inline constexpr std::chrono::seconds kSessionEndBudget{25};

// A session-end upload the hook does itself only for sessions it finishes in
// a blink: the agent waits for its session-end hooks before it exits, so the
// user feels every millisecond of it. Up to this size the redaction, the
// packing and the upload take about 150 ms on a two-core machine; a larger
// session is handed, with the hook's input, to a detached child of the same
// hook, which has minutes for it, and the hook returns at once.
inline constexpr int64_t kSessionEndInlineBytes = int64_t{2} << 20;
inline constexpr std::chrono::minutes kDetachedUploadBudget{10};

// Bounds on the agent's input. The status line runs several times a second
// and its capture is appended to a file, so its input is small and must
// come at once; other hooks get a generous size and a few seconds (capped
// by their budget). Input still open at the time limit is taken as the
// bytes read so far (a complete JSON document is used, a partial one fails
// to decode); input over the size limit is an error.
inline constexpr std::size_t kStatuslineInputLimit = 1u << 20;
inline constexpr std::chrono::milliseconds kStatuslineInputWait{500};
inline constexpr std::size_t kHookInputLimit = 16u << 20;
inline constexpr std::chrono::seconds kHookInputWait{5};

// Standard input was larger than the hook's limit.
inline constexpr Sentinel ErrHookInputTooLarge{"hook input too large"};

// Reads and decodes the hook input; a terminal on standard input is empty
// input. With `raw`, the bytes read are kept there too (to hand on to a
// detached child).
Result<types::HookInput> ReadStdinInput(std::string* raw = nullptr);
Result<types::HookInput> DecodeHookInput(const std::string& data);

// The "cwd" of the hook input, or "" (never fails).
std::string readHookCwd();

// The hook input as raw bytes, under the same bounds as ReadStdinInput; a
// terminal on standard input gives "".
Result<std::string> ReadRawHookStdin();

// Standard input to its end, at most `limit` bytes (more is
// ErrHookInputTooLarge) and until `deadline` at most: input still open then
// is taken as what was read so far.
Result<std::string> ReadStdinBounded(std::size_t limit, std::chrono::steady_clock::time_point deadline);

// Whether a usable login exists; prints the authentication-failure line for
// broken credentials.
bool ensureHookAuth();

// The monitoring message for the session's working directory.
void printSessionStartWarning(const std::string& cwd);

// Bounds every network call of a session-end hook: the hook's own budget,
// or the detached upload's inside the child it handed the session to.
void setSessionEndDeadline();

struct Provider;

// The session start of an agent whose start hook only checks the login,
// prints the monitoring message and starts a detached sync of its agent.
Status RunSessionStartSync(const Provider& p);

// True when the session file is larger than the hook may upload itself and
// was handed, with the hook's input, to a detached `hook <agent> <event>`
// child; false inside such a child or when the child could not start.
bool handedToDetachedChild(const Provider& p, const char* event, const std::string& path,
                           const std::string& input);

}  // namespace wyrl::pipeline
