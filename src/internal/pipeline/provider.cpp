#include "internal/pipeline/provider.hpp"

#include "internal/common/strutil.hpp"
#include "internal/pipeline/cursor_blobs.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/pipeline/skeletons.hpp"
#include "internal/pipeline/statusline.hpp"
#include "internal/platform/platform.hpp"
#include "internal/uploader/uploader.hpp"
#include "providers/claude/redact.hpp"
#include "providers/claude/session_files.hpp"
#include "providers/codex/redact.hpp"
#include "providers/codex/session_files.hpp"
#include "providers/cursor/candidates.hpp"
#include "providers/cursor/sidecar.hpp"

namespace wyrl::pipeline {
namespace {

std::optional<std::string> fileStem(const std::string& file) {
  return platform::StripExt(platform::BaseName(file));
}

// A rollout is known to the service by the id its session_meta line
// records (its file name carries a time stamp besides).
std::optional<std::string> codexSessionIdentifier(const std::string& file) {
  auto id = codex::CodexSessionID(file);
  if (!id) return std::nullopt;
  return *id;
}

const std::vector<Provider>& table() {
  static const std::vector<Provider> rows = {
      {
          .Name = "claude",
          .DisplayName = "Claude Code",
          .HookAliases = {"claude-hook"},
          .HookShortText = "Claude Code hook handlers (invoked programmatically)",
          .SessionDirs = [](const types::Config& c) { return c.ClaudeSessionDirs; },
          .ListRawFiles = claude::ListRawUploadFiles,
          .Redactor = claude::RedactRawFile,
          .SessionCWD = [](const std::string& f, const types::Config&) { return claude::rawSessionCWD(f); },
          .SessionIdentifier = fileStem,
          .Uploads = {uploader::kUploadRawSync, uploader::kUploadRawBackfill, uploader::kUploadRawHook,
                      uploader::kUploadRawMigration},
          .HookEvents =
              {
                  {"OnSessionEnd", "Run at end of Claude Code session", RunClaudeOnSessionEnd},
                  {"OnSessionStart", "Run at start of Claude Code session", RunClaudeOnSessionStart},
                  {"CheckAuth",
                   "Verify authentication status and emit a system message if not logged in",
                   RunClaudeCheckAuth},
                  {"OnStatusLine", "Run on each Claude Code status line update", RunClaudeOnStatusLine},
              },
          .ExtraUploads = statuslineUploads,
          .BuildSkeleton = claudeSkeleton,
          .SyncTracker = nullptr,
      },
      {
          .Name = "codex",
          .DisplayName = "Codex",
          .HookAliases = {"codex-hook"},
          .HookShortText = "Codex hook handlers (invoked programmatically)",
          .SessionDirs = [](const types::Config& c) { return std::vector<std::string>{c.CodexSessionDir}; },
          .ListRawFiles = codex::ListRawUploadFiles,
          .Redactor = codex::RedactRawFile,
          .SessionCWD = [](const std::string& f, const types::Config&) { return codex::rawSessionCWD(f); },
          .SessionIdentifier = codexSessionIdentifier,
          .Uploads = {uploader::kUploadRawSync, uploader::kUploadRawBackfill, uploader::kUploadRawHook,
                      uploader::kUploadRawMigration},
          .HookEvents =
              {
                  {"SessionStart", "Run at start of Codex session", RunCodexSessionStart},
                  {"Stop", "Run at end of Codex session", RunCodexStop},
              },
          .ExtraUploads = nullptr,
          .BuildSkeleton = codexSkeleton,
          .SyncTracker = nullptr,
      },
      {
          .Name = "cursor",
          .DisplayName = "Cursor",
          .HookAliases = {"cursor-hook"},
          .HookShortText = "Cursor hook handlers (invoked programmatically)",
          .SessionDirs =
              [](const types::Config& c) {
                return std::vector<std::string>{c.CursorProjectsDir, c.CursorChatsDir};
              },
          .ListRawFiles = cursor::ListRawUploadFiles,
          .Redactor = cursor::RedactRawFile,
          .SessionCWD = cursor::CandidateWorkspacePath,
          .SessionIdentifier =
              [](const std::string& file) -> std::optional<std::string> {
                return cursor::ConversationIDOfFile(file);
              },
          .Uploads = {uploader::kUploadRawSyncCursorDB, uploader::kUploadRawBackfillCursorDB,
                      uploader::kUploadRawHook, uploader::kUploadRawMigrationCursorDB},
          .HookEvents =
              {
                  {"sessionStart", "Run at start of Cursor session", RunCursorSessionStart},
                  {"sessionEnd", "Run at end of Cursor session", RunCursorSessionEnd},
              },
          .ExtraUploads = cursorAgentKvUploads,
          .ExtraUploadsAfterFailure = true,
          .BuildSkeleton = cursorSkeleton,
          .SyncTracker = filestate::cursorSyncStateTracker,
      },
  };
  return rows;
}

}  // namespace

ProviderTable Providers() { return table(); }

const Provider* FindProvider(std::string_view name, ProviderTable t) {
  for (const auto& p : t) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

Result<std::vector<const Provider*>> resolveProviderFlag(const std::string& flag, ProviderTable t) {
  std::vector<const Provider*> out;
  if (flag.empty()) {
    for (const auto& p : t) out.push_back(&p);
    return out;
  }
  if (const Provider* p = FindProvider(flag, t)) return std::vector<const Provider*>{p};
  std::string valid;
  for (const auto& p : t) {
    if (!valid.empty()) valid += ", ";
    valid += p.Name;
  }
  return fail("unknown provider " + common::Quote(flag) + " (valid: " + valid + ")");
}

Result<std::vector<std::string>> listProviderRawFiles(const Provider& p, const types::Config& cfg) {
  if (!p.ListRawFiles) {
    return fail("listing " + std::string(p.Name) + " sessions is not implemented yet in this build");
  }
  return p.ListRawFiles(cfg);
}

filestate::Tracker SyncTrackerFor(const Provider& p, const types::Config& cfg) {
  if (p.SyncTracker) return p.SyncTracker(cfg);
  return filestate::syncStateTracker(std::string(p.Name));
}

types::Redactor RedactorFor(const Provider& p) {
  if (p.Redactor) return p.Redactor;
  return [name = std::string(p.Name)](const std::string&, const types::Config&,
                                      common::ByteSink&) -> Result<types::RedactInfo> {
    return fail(name + " redaction is not implemented yet in this build");
  };
}

}  // namespace wyrl::pipeline
