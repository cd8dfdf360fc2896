#include "agents/claude/statusline.hpp"

#include "internal/common/datadir.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/platform/platform.hpp"
#include "internal/common/strutil.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/secretscan/secretscan.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/uploader/uploader.hpp"
#include "agents/claude/session_files.hpp"

namespace wyrl::claude {

using namespace wyrl::pipeline;  // NOLINT: the batch machinery the captures go through

filestate::Tracker StatuslineTracker() {
  return filestate::Tracker(platform::JoinPath(common::MustWyrlhavenDir(), kStatuslineStateFile));
}


Status statuslineUploads(const Provider& p, const types::Config& cfg, int64_t boundary, RunKind kind,
                         const Output& out) {
  auto files = ListStatuslineFiles();
  if (!files) return fail(files.error());
  switch (kind) {
    case RunKind::Sync:
      return uploadRawBatchWith(p, uploader::kUploadRawSyncClaudeStatusline,
                                filestate::filterByModTime(*files, boundary, false),
                                StatuslineTracker(), statuslineRedactor, cfg, out);
    case RunKind::Backfill:
      return uploadRawBatchWith(p, uploader::kUploadRawBackfillClaudeStatusline,
                                filestate::filterByModTime(*files, boundary, true), std::nullopt,
                                statuslineRedactor, cfg, out);
    case RunKind::BackfillAll:
      return uploadRawBatchWith(p, uploader::kUploadRawBackfillClaudeStatusline, *files, std::nullopt,
                                statuslineRedactor, cfg, out);
  }
  return {};
}

Result<types::RedactInfo> statuslineRedactor(const std::string& path, const types::Config&,
                                             common::ByteSink& out) {
  auto data = common::ReadFile(path);
  if (!data) return fail(data.error());
  // Captures hold what the agent showed in its status line: every line is
  // scrubbed like any other JSON that leaves (a line that is not JSON as
  // text), and a line still being written waits for the next upload.
  secretscan::NameMemo names;
  std::string text;
  for (std::string_view line : common::SplitLines(*data, /*keepEnds=*/true)) {
    if (!line.ends_with('\n')) break;  // only the last line can lack it
    line.remove_suffix(1);
    auto scrubbed = json::Validate(line).has_value()
                        ? secretscan::ScrubJSON(line, secretscan::SkipScope{}, &names)
                        : secretscan::Scrub(line);
    text += scrubbed.Changed ? std::string_view(scrubbed.Text) : line;
    text += '\n';
  }
  if (auto r = out.Write(text); !r) return fail(r.error());
  return types::RedactInfo{StatuslineSessionStart(*data), ""};
}

Status uploadStatuslineSession(const Provider& p, const std::string& sessionID,
                               const types::Config& cfg, const Output& out) {
  std::string id(common::TrimSpace(sessionID));
  if (id.empty()) return {};
  // The id comes from the agent's hook input: it names a file only when it
  // is a plain session id, never a path.
  auto path = StatuslinePath(id);
  if (!path) {
    logger::Warn("not uploading status line: invalid session_id", "session_id", id);
    return {};
  }
  if (!common::Exists(*path)) return {};
  return uploadRawBatchWith(p, uploader::kUploadRawSyncClaudeStatusline, {*path},
                            StatuslineTracker(), statuslineRedactor, cfg, out);
}

}  // namespace wyrl::claude
