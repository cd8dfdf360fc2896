// Cursor's hook events. sessionStart is the shared start of a detached sync.
// sessionEnd: the login check, then the upload of the conversation's file
// (its transcript, else its agent store), in the hook itself unless the file
// is too large for the hook's time.
#pragma once

#include <string>

#include "internal/errors/errors.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/types/config.hpp"

namespace wyrl::cursor {

Status RunSessionEnd(const pipeline::Provider& p);

// The hook input's transcript path when it names a regular file under
// Cursor's projects directory; "" otherwise (logged), so the conversation is
// then looked up by its id.
std::string HookTranscriptPath(const std::string& transcriptPath, const types::Config& cfg);

}  // namespace wyrl::cursor
