// The batch flow every upload of session files goes through: pending files →
// one batch of artifacts in the agent's staging directory → upload → mark the
// files as shipped. Also the single-artifact hook upload.
//
// Ownership of staging files: the function that creates a batch or an
// artifact deletes it, whether the upload succeeded or not. The uploader
// only reads the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/pipeline/skeletons.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::pipeline {

// Some session files were left out of an upload because of a local error
// (unreadable, could not be packed); the rest went. Commands exit 1.
inline constexpr Sentinel ErrSessionsSkipped{"session files skipped because of local errors"};

// Pending files (those the tracker has not seen, all of them without one)
// are redacted with `redactor`, bundled and uploaded; on success the tracker
// records them. Progress lines go to `out`.
// Each candidate is keyed at most once: a key it carries is used as it is.
Status uploadRawBatchWith(const Provider& p, const std::string& uploadType,
                          const std::vector<types::Candidate>& files,
                          const std::optional<filestate::Tracker>& tracker,
                          const types::Redactor& redactor, const types::Config& cfg,
                          const Output& out);
Status uploadRawBatchWith(const Provider& p, const std::string& uploadType,
                          const std::vector<std::string>& files,
                          const std::optional<filestate::Tracker>& tracker,
                          const types::Redactor& redactor, const types::Config& cfg,
                          const Output& out);
// The same with the row's own redactor.
Status uploadRawBatch(const Provider& p, const std::string& uploadType,
                      const std::vector<types::Candidate>& files,
                      const std::optional<filestate::Tracker>& tracker, const types::Config& cfg,
                      const Output& out);

// One agent's part of `sync`: its files after the install-time boundary,
// against its tracker, then its extra uploads.
Status uploadRawFiles(const Provider& p, const types::Config& cfg, const Output& out);
// The session files `sync backfill` takes for one agent: those modified
// before the install time (every file with `all`), and that boundary.
struct BackfillSelection {
  std::vector<types::Candidate> Files;
  int64_t Boundary = 0;
};
Result<BackfillSelection> backfillFiles(const Provider& p, bool all, const types::Config& cfg);
// One agent's part of `sync backfill`: backfillFiles' selection, without a
// tracker, then its extra uploads.
Status uploadRawBackfill(const Provider& p, bool all, const types::Config& cfg, const Output& out);

// Uploads one session file as a single artifact ("raw-hook"), after the
// directory filter; nothing is marked. The value says whether the file went
// whole: false when the redactor left out a part still being written (the
// caller must not record the file as shipped).
Result<bool> uploadRawHook(const Provider& p, const std::string& path, const types::Config& cfg);

// A content upload the service refused because the account is in stats
// mode: records the mode in state.json and sends the files' skeletons
// instead (never handled=false: content is not retried in the same run).
SkeletonOutcome recordStatsModeRefusal(const Provider& p,
                                       const std::vector<types::Candidate>& files,
                                       const types::Config& cfg, const Output& out);

// Starts the one-time raw-logs migration in a detached child; failures to
// start are ignored.
void startRawLogsMigration();

}  // namespace wyrl::pipeline
