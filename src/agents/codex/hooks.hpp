// Codex's hook events. SessionStart is the shared start of a detached sync.
// Stop fires at the end of every turn and must never hold the agent up: the
// parent checks the login and hands its input to a detached
// `hook <agent> Stop` child, and never fails; the child uploads the session.
#pragma once

#include <string>

#include "internal/errors/errors.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/types/config.hpp"

namespace wyrl::codex {

Status RunStop(const pipeline::Provider& p);

// The hook uploads of Codex sessions: keys of the files as they were when
// their last hook upload read them. Separate from the sync tracker, which a
// hook upload never touches (the next sync sends the session again).
filestate::Tracker HookUploadTracker();
// The file of HookUploadTracker, in the data directory.
inline constexpr const char* kHookStateFile = ".codex-hook-upload-state.json";

// The Stop child's upload of one session file: nothing when the file is
// unchanged since its last hook upload recorded in `uploaded`; otherwise the
// hook upload, and on success the key taken before the file was read is
// recorded (a line appended meanwhile leaves the file changed).
Status UploadStopSession(const pipeline::Provider& p, const std::string& path,
                         const types::Config& cfg, const filestate::Tracker& uploaded);

}  // namespace wyrl::codex
