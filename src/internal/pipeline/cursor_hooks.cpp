// Cursor's hook events: sessionStart and sessionEnd.

#include <sys/stat.h>

#include <chrono>

#include "internal/common/strutil.hpp"
#include "internal/detach/detach.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/pipeline/config.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/platform/platform.hpp"
#include "providers/cursor/candidates.hpp"

namespace wyrl::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Returns the caller's path unchanged when it passes the checks, or "" when the input is blank or
// rejected.
std::string cursorHookTranscriptPath(const std::string& transcriptPath, const types::Config& cfg) {
  if (common::TrimSpace(transcriptPath).empty()) return "";
  // The agent's input names the file to upload: only a regular file among
  // Cursor's own transcripts is taken, never a file elsewhere on the disk.
  const auto file = platform::RealPath(transcriptPath);
  // A blank projects directory gives no root, so every transcript is then rejected.
  const auto root = common::TrimSpace(cfg.CursorProjectsDir).empty()
                        ? std::nullopt
                        : platform::RealPath(cfg.CursorProjectsDir);
  struct stat st;
  // Both sides are resolved, so a symlink or ".." cannot lead outside the root. The root itself is
  // refused, and stat must report a regular file, which rules out directories and devices.
  if (!file || !root || *file == *root || !platform::PathWithin(*file, *root) ||
      ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    logger::Warn("ignoring Cursor hook transcript_path outside Cursor's projects directory", "path",
                 transcriptPath);
    return "";
  }
  return transcriptPath;
}

Status RunCursorSessionStart(const Provider& p) {
  // The deadline is set before the auth check, so a token refresh is bounded by the 8 s budget.
  httpclient::SetProcessDeadline(Clock::now() + kSessionStartBudget);
  if (!ensureHookAuth()) return {};
  printSessionStartWarning(readHookCwd());
  return detach::spawnDefault({"sync", "--provider", std::string(p.Name)});
}

Status RunCursorSessionEnd(const Provider& p) {
  // Set before auth and config loading, so the token refresh inside both stays within the budget.
  setSessionEndDeadline();
  if (!ensureHookAuth()) return {};
  auto cfg = loadConfig();
  if (!cfg) return fail(cfg.error());
  std::string raw;
  // The raw bytes are kept so the same input can be handed to a detached child.
  auto in = ReadStdinInput(&raw);
  if (!in) return fail(in.error());
  const std::string path = cursor::ResolveHookUploadPath(
      cursorHookTranscriptPath(in->TranscriptPath, *cfg), in->ConversationID, *cfg);
  // Having no file to upload is not an error; the hook returns success.
  if (path.empty()) {
    logger::Info("cursor session end: no conversation file to upload", "conversation_id",
                 in->ConversationID);
    return {};
  }
  // The parent hands a file over kSessionEndInlineBytes to a child that reruns this hook. Inside
  // that child this returns false, so the child uploads the file itself.
  if (handedToDetachedChild(p, "sessionEnd", path, raw)) return {};
  // An upload failure is only logged; the hook still returns success.
  if (auto r = uploadRawHook(p, path, *cfg); !r)
    logger::Warn("raw Cursor hook upload failed", "err", r.error());
  return {};
}

}  // namespace wyrl::pipeline
