// Cursor's hook events: sessionStart and sessionEnd.

#include <chrono>

#include "agents/cursor/candidates.hpp"
#include "agents/cursor/hooks.hpp"
#include "internal/common/pathcheck.hpp"
#include "internal/common/strutil.hpp"
#include "internal/detach/detach.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/pipeline/config.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/pipeline/provider.hpp"

namespace wyrl::cursor {

using namespace wyrl::pipeline;  // NOLINT: the hook machinery these handlers are built on

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string HookTranscriptPath(const std::string& transcriptPath, const types::Config& cfg) {
  if (common::TrimSpace(transcriptPath).empty()) return "";
  // The agent's input names the file to upload: only one of Cursor's own
  // conversation files is taken, never a file elsewhere on the disk nor
  // Cursor's other files (worker logs, terminal captures).
  const common::AgentFile verdict = common::CheckAgentFile(transcriptPath, HookFolders(cfg));
  if (verdict == common::AgentFile::Taken) return transcriptPath;
  if (verdict == common::AgentFile::Misnamed) {
    logger::Warn("ignoring Cursor hook transcript_path that names no Cursor conversation file",
                 "path", transcriptPath);
    return "";
  }
  logger::Warn("ignoring Cursor hook transcript_path outside Cursor's projects directory", "path",
               transcriptPath);
  return "";
}

Status RunSessionEnd(const Provider& p) {
  setSessionEndDeadline();
  if (!ensureHookAuth()) return {};
  auto cfg = loadConfig();
  if (!cfg) return fail(cfg.error());
  std::string raw;
  auto in = ReadStdinInput(&raw);
  if (!in) return fail(in.error());
  const std::string path =
      ResolveHookUploadPath(HookTranscriptPath(in->TranscriptPath, *cfg), in->ConversationID, *cfg);
  if (path.empty()) {
    logger::Info("cursor session end: no conversation file to upload", "conversation_id",
                 in->ConversationID);
    return {};
  }
  if (handedToDetachedChild(p, "sessionEnd", path, raw)) return {};
  if (auto r = uploadRawHook(p, path, *cfg); !r)
    logger::Warn("raw Cursor hook upload failed", "err", r.error());
  return {};
}

}  // namespace wyrl::cursor
