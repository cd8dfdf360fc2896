/*
 * Uploads Claude statusline files through the shared raw-batch uploader, sending each file's bytes
 * unchanged and tagged with the session start that the claude helpers read from it.
 * statuslineUploads picks the files by run kind, and uploadStatuslineSession sends the file of one
 * session.
 */
#include "internal/pipeline/statusline.hpp"

#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/uploader/uploader.hpp"
#include "providers/claude/session_files.hpp"

namespace wyrl::pipeline {

Status statuslineUploads(const Provider& p, const types::Config& cfg, int64_t boundary, RunKind kind,
                         Output out) {
  auto files = claude::ListStatuslineFiles();
  if (!files) return fail(files.error());
  // Sync sends the files on one side of the boundary time with the state tracker, so each is
  // recorded. Backfill takes the other side untracked, and BackfillAll sends every file untracked.
  switch (kind) {
    case RunKind::Sync:
      return uploadRawBatchWith(p, uploader::kUploadRawSyncClaudeStatusline,
                                filestate::filterByModTime(*files, boundary, false),
                                filestate::statuslineStateTracker(), statuslineRedactor, cfg, out);
    case RunKind::Backfill:
      return uploadRawBatchWith(p, uploader::kUploadRawBackfillClaudeStatusline,
                                filestate::filterByModTime(*files, boundary, true), std::nullopt,
                                statuslineRedactor, cfg, out);
    case RunKind::BackfillAll:
      return uploadRawBatchWith(p, uploader::kUploadRawBackfillClaudeStatusline, *files, std::nullopt,
                                statuslineRedactor, cfg, out);
  }
  // Reached only for a RunKind outside the three cases; nothing is uploaded.
  return {};
}

// Copies the file verbatim into out, with no redaction; the second RedactInfo field is left empty.
Result<types::RedactInfo> statuslineRedactor(const std::string& path, const types::Config&,
                                             common::ByteSink& out) {
  auto data = common::ReadFile(path);
  if (!data) return fail(data.error());
  if (auto r = out.Write(*data); !r) return fail(r.error());
  return types::RedactInfo{claude::StatuslineSessionStart(*data), ""};
}

Status uploadStatuslineSession(const Provider& p, const std::string& sessionID,
                               const types::Config& cfg, Output out) {
  std::string id(common::TrimSpace(sessionID));
  // A blank id, or an id with no file, is not an error: there is simply nothing to send.
  if (id.empty()) return {};
  std::string path = claude::StatuslineFilePath(id);
  if (!common::Exists(path)) return {};
  return uploadRawBatchWith(p, uploader::kUploadRawSyncClaudeStatusline, {path},
                            filestate::statuslineStateTracker(), statuslineRedactor, cfg, out);
}

}  // namespace wyrl::pipeline
