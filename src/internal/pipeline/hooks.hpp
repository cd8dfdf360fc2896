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

// Whether a usable login exists; prints the authentication-failure line for
// broken credentials.
bool ensureHookAuth();

// The monitoring message for the session's working directory.
void printSessionStartWarning(const std::string& cwd);

// Bounds every network call of a session-end hook: the hook's own budget,
// or the detached upload's inside the child it handed the session to.
void setSessionEndDeadline();

struct Provider;

// True when the session file is larger than the hook may upload itself and
// was handed, with the hook's input, to a detached `hook <agent> <event>`
// child; false inside such a child or when the child could not start.
bool handedToDetachedChild(const Provider& p, const char* event, const std::string& path,
                           const std::string& input);

// Claude Code's hook events; `p` is the row the command belongs to.
Status RunClaudeCheckAuth(const Provider& p);
Status RunClaudeOnSessionStart(const Provider& p);
Status RunClaudeOnSessionEnd(const Provider& p);
Status RunClaudeOnStatusLine(const Provider& p);

// Codex's hook events. SessionStart: the login check, the monitoring
// message, then a detached sync of the row's agent. Stop fires at the end of
// every turn and must never hold the agent up: the parent checks the login
// and hands its input to a detached `hook <agent> Stop` child, and never
// fails; the child uploads the session.
Status RunCodexSessionStart(const Provider& p);
Status RunCodexStop(const Provider& p);

// Cursor's hook events. sessionStart: the login check, the monitoring
// message, then a detached sync. sessionEnd: the login check, then the
// upload of the conversation's file (its transcript, else its agent store),
// in the hook itself unless the file is too large for the hook's time.
Status RunCursorSessionStart(const Provider& p);
Status RunCursorSessionEnd(const Provider& p);

// The hook input's transcript path when it names a regular file under
// Cursor's projects directory; "" otherwise (logged), so the conversation is
// then looked up by its id.
std::string cursorHookTranscriptPath(const std::string& transcriptPath, const types::Config& cfg);

// The hook uploads of Codex sessions: keys of the files as they were when
// their last hook upload read them. Separate from the sync tracker, which a
// hook upload never touches (the next sync sends the session again).
filestate::Tracker codexHookUploadTracker();

// The Stop child's upload of one session file: nothing when the file is
// unchanged since its last hook upload recorded in `uploaded`; otherwise the
// hook upload, and on success the key taken before the file was read is
// recorded (a line appended meanwhile leaves the file changed).
Status uploadCodexStopSession(const Provider& p, const std::string& path, const types::Config& cfg,
                              const filestate::Tracker& uploaded);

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
