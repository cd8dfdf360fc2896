// Per-session artifacts (<start>-<base>.jsonl.tar.gz: the redacted session
// and its sub-agent transcripts) and the batch files (.tar of artifacts)
// that uploads carry. Everything streams through temporary files, so memory
// is bounded by the longest log line, not by the session's size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/sink.hpp"
#include "internal/errors/errors.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::pipeline {

// The artifact's file name for a session start text and base name.
std::string artifactName(const std::string& start, const std::string& base);

// Builds the artifact of one session file into `out`; returns its name.
// Temporary files go to tempDir.
Result<std::string> buildRawSessionArtifactTo(const std::string& path, const types::Redactor& redactor,
                                              const types::Config& cfg, common::ByteSink& out,
                                              const std::string& tempDir);

// The artifact in memory: (name, bytes).
Result<std::pair<std::string, std::string>> buildRawSessionArtifactBytes(
    const std::string& path, const types::Redactor& redactor, const types::Config& cfg);

// Writes the artifact to <dir>/<artifact name> (mode 0644); returns its path.
Result<std::string> buildRawSessionArtifact(const std::string& dir, const std::string& path,
                                            const types::Redactor& redactor, const types::Config& cfg);

// Packs ready entries into an artifact (one-entry form: packRawArtifact).
struct ArtifactEntry {
  std::string Name;
  std::string Data;
};
Result<std::pair<std::string, std::string>> packRawArtifactEntries(
    const std::string& base, const std::string& start, const std::vector<ArtifactEntry>& entries,
    int64_t mtimeSec, int32_t mtimeNsec = 0);

// Writes a batch of the files' artifacts; returns the files included (files
// whose redaction failed are skipped and logged).
Result<std::vector<std::string>> writeRawSessionBundle(const std::string& batchPath,
                                                       const std::string& provider,
                                                       const std::vector<std::string>& files,
                                                       const types::Redactor& redactor,
                                                       const types::Config& cfg);

// A batch with exactly one entry and no modification time.
Status writeSingleArtifactBatch(const std::string& batchPath, const std::string& artifactName,
                                const std::string& artifactBytes);

}  // namespace wyrl::pipeline
