// Per-session artifacts (<start>-<base>.jsonl.tar.gz: the redacted session
// and its sub-agent transcripts) and the batch files (.tar of artifacts)
// that uploads carry. Everything streams through temporary files, so memory
// is bounded by the longest log line, not by the session's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/sink.hpp"
#include "internal/errors/errors.hpp"
#include "internal/types/candidate.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::pipeline {

// The name with every byte that cannot stand in a plain file name ('/',
// '\\', control bytes) replaced by '_'; "", "." and ".." get a leading '_'.
std::string SafeEntryName(std::string_view name);

// The artifact's file name for a session start text and base name.
std::string artifactName(const std::string& start, const std::string& base);

// One session's artifact: its name, what the redactor said, and whether it
// is complete (every sub-agent transcript made it in, and the redactor left
// out nothing still being written).
struct BuiltArtifact {
  std::string Name;
  types::RedactInfo Info;
  bool Complete = false;
};

// Builds the artifact of one session file into `out`. Entry names are plain
// file names, unique within the artifact. Scratch files go to tempDir.
Result<BuiltArtifact> buildRawSessionArtifactTo(const std::string& path,
                                                const types::Redactor& redactor,
                                                const types::Config& cfg, common::ByteSink& out,
                                                const std::string& tempDir);

// The artifact in memory: (name, bytes).
Result<std::pair<std::string, std::string>> buildRawSessionArtifactBytes(
    const std::string& path, const types::Redactor& redactor, const types::Config& cfg);

// Writes the artifact to <dir>/<artifact name> (mode 0644); returns its path.
// `built`, when given, receives what the build learnt (the redactor's info,
// whether the artifact is complete).
Result<std::string> buildRawSessionArtifact(const std::string& dir, const std::string& path,
                                            const types::Redactor& redactor,
                                            const types::Config& cfg,
                                            BuiltArtifact* built = nullptr);

// Packs ready entries into an artifact (one-entry form: packRawArtifact).
struct ArtifactEntry {
  std::string Name;
  std::string Data;
};
Result<std::pair<std::string, std::string>> packRawArtifactEntries(
    const std::string& base, const std::string& start, const std::vector<ArtifactEntry>& entries,
    int64_t mtimeSec, int32_t mtimeNsec = 0);

// What a batch holds.
struct Bundled {
  std::string Path;       // the session file
  size_t Index = 0;       // its place in the list given
  std::string Artifact;   // its entry in the batch
  bool Complete = false;  // nothing of the session was left out
  std::string Key;        // its file key, from the status taken right before it was read
};
struct Bundle {
  std::vector<Bundled> Included;
  // Files left out because of a local error (unreadable, redaction failed);
  // a file deleted since the listing does not count.
  int Skipped = 0;
};

// Writes a batch of the files' artifacts (entry names unique within it:
// a second session with the same artifact name waits for the next batch).
Result<Bundle> writeRawSessionBundle(const std::string& batchPath, const std::string& provider,
                                     const std::vector<types::Candidate>& files,
                                     const types::Redactor& redactor, const types::Config& cfg);
Result<Bundle> writeRawSessionBundle(const std::string& batchPath, const std::string& provider,
                                     const std::vector<std::string>& files,
                                     const types::Redactor& redactor, const types::Config& cfg);

// A batch with exactly one entry and no modification time.
Status writeSingleArtifactBatch(const std::string& batchPath, const std::string& artifactName,
                                const std::string& artifactBytes);

}  // namespace wyrl::pipeline
