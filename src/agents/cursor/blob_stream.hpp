// Cursor's blob stream: the redacted agentKv blobs of the conversations a run
// covers, uploaded as one artifact after Cursor's session files.
#pragma once

#include <cstdint>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/types/config.hpp"

namespace wyrl::cursor {


// The row's extra uploads. Sync sends the blobs of conversations after the
// boundary that were never shipped and records them; backfill sends every
// blob of the conversations before it (of all conversations with
// BackfillAll) and records them too. Skipped in stats mode (blobs are
// content).
Status cursorAgentKvUploads(const pipeline::Provider& p, const types::Config& cfg, int64_t boundary,
                            pipeline::RunKind kind, const pipeline::Output& out);

// One run of the blob stream: what it selects, how it goes and what it
// leaves behind.
struct AgentKvRun {
  std::string UploadType;
  // Conversations created after (or, with Before, before) this Unix second;
  // 0 takes every conversation.
  int64_t InstalledAt = 0;
  bool Before = false;
  // Leaves out the blobs already shipped.
  bool ExcludeShipped = false;
  // Adds what went to the shipped blobs.
  bool Record = false;
  // The run exists to deliver the content: a stats-mode refusal by the
  // service fails it (and the cached mode is not consulted) instead of
  // being a quiet skip, so the caller never takes it for delivered.
  bool ContentRequired = false;
};

// Builds the stream of `run` and uploads it as one batch.
Status uploadCursorAgentKv(const pipeline::Provider& p, const types::Config& cfg, const AgentKvRun& run,
                           const pipeline::Output& out);

}  // namespace wyrl::cursor
