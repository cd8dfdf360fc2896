#include "agents/claude/agent.hpp"

#include "agents/claude/hookfile.hpp"
#include "agents/claude/hooks.hpp"
#include "agents/claude/redact.hpp"
#include "agents/claude/session_files.hpp"
#include "agents/claude/skeleton.hpp"
#include "agents/claude/statusline.hpp"
#include "internal/uploader/uploader.hpp"

namespace wyrl::claude {
namespace {

Result<pipeline::Skeleton> skeleton(const std::string& path, const types::Config&) {
  auto f = SkeletonRawFile(path);
  if (!f) return fail(f.error());
  return pipeline::Skeleton{.Bytes = std::move(f->Bytes),
                            .SessionID = std::move(f->SessionID),
                            .RecordedAt = std::move(f->Timestamp),
                            .Project = std::move(f->WorkingDir),
                            .ProjectHash = {}};
}

}  // namespace

const pipeline::Provider& Agent() {
  static const pipeline::Provider agent{
      .Name = "claude",
      .DisplayName = "Claude Code",
      .HookAliases = {"claude-hook"},
      .HookFile = [] { return std::unique_ptr<hooks::Provider>(std::make_unique<ClaudeCodeProvider>()); },
      .HookShortText = "Claude Code hook handlers (invoked programmatically)",
      .SessionDirs = [](const types::Config& c) { return c.ClaudeSessionDirs; },
      .ListRawFiles = ListUploadCandidates,
      .Redactor = RedactRawFile,
      .SessionCWD = [](const std::string& f, const types::Config&) { return rawSessionCWD(f); },
      .SessionIdentifier = nullptr,  // the listing names every session
      .Uploads = {uploader::kUploadRawSync, uploader::kUploadRawBackfill, uploader::kUploadRawHook,
                  uploader::kUploadRawMigration},
      .HookEvents =
          {
              {"OnSessionEnd", "Run at end of Claude Code session", RunOnSessionEnd},
              {"OnSessionStart", "Run at start of Claude Code session", RunOnSessionStart},
              {"CheckAuth", "Verify authentication status and emit a system message if not logged in",
               RunCheckAuth},
              {"OnStatusLine", "Run on each Claude Code status line update", RunOnStatusLine},
          },
      .ExtraUploads = statuslineUploads,
      .BuildSkeleton = skeleton,
      .SyncTracker = nullptr,
      .Migration = pipeline::MigrationPart::MissingSessions,
      .MigrateExtra = nullptr,
  };
  return agent;
}

}  // namespace wyrl::claude
