// Cursor's blob stream: the redacted agentKv blobs of the conversations a run
// covers, uploaded as one artifact after Cursor's session files.
#pragma once

#include <cstdint>

#include "internal/errors/errors.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/types/config.hpp"

namespace wyrl::pipeline {

// The row's extra uploads. Sync sends the blobs of conversations after the
// boundary that were never shipped and records them; backfill sends every
// blob of the conversations before it (of all conversations with
// BackfillAll) and records them too. Skipped in stats mode (blobs are
// content).
Status cursorAgentKvUploads(const Provider& p, const types::Config& cfg, int64_t boundary,
                            RunKind kind, const Output& out);

}  // namespace wyrl::pipeline
