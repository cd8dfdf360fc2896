// Claude Code's status-line captures: small JSON-lines files of what the
// status-line hook saw, uploaded beside the session logs with upload types
// of their own and a tracker of their own.
#pragma once

#include <cstdint>
#include <string>

#include "internal/common/sink.hpp"
#include "internal/errors/errors.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::claude {

// The captures already shipped.
filestate::Tracker StatuslineTracker();
// The file of StatuslineTracker, in the data directory.
inline constexpr const char* kStatuslineStateFile = ".claude-statusline-raw-upload-state.json";

// The row's extra uploads: the captures after the boundary against their
// tracker (sync), or before it (backfill; every capture with BackfillAll).
Status statuslineUploads(const pipeline::Provider& p, const types::Config& cfg, int64_t boundary,
                         pipeline::RunKind kind, const pipeline::Output& out);

// Uploads the capture of one session, if there is one.
Status uploadStatuslineSession(const pipeline::Provider& p, const std::string& sessionID,
                               const types::Config& cfg, const pipeline::Output& out);

// The capture's redactor: the capture unchanged, dated by its first time
// stamp.
Result<types::RedactInfo> statuslineRedactor(const std::string& path, const types::Config& cfg,
                                             common::ByteSink& out);

}  // namespace wyrl::claude
