#include "agents/codex/agent.hpp"

#include <fmt/format.h>

#include "agents/codex/hookfile.hpp"
#include "agents/codex/hooks.hpp"
#include "agents/codex/redact.hpp"
#include "agents/codex/session_files.hpp"
#include "agents/codex/skeleton.hpp"
#include "agents/codex/snippet.hpp"
#include "internal/common/strutil.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/uploader/uploader.hpp"

namespace wyrl::codex {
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

// A rollout is known to the service by the id its session_meta line
// records (its file name carries a time stamp besides).
std::optional<std::string> sessionIdentifier(const std::string& file) {
  auto id = CodexSessionID(file);
  if (!id) return std::nullopt;
  return *id;
}

std::string configSection(const settings::Settings& s, const std::string&) {
  std::string out = "\n[collector.codex]\n";
  if (!s.Collector.Codex.SessionDir.empty()) {
    out +=
        fmt::format("  {:<20} = {}\n", "session_dir", common::Quote(s.Collector.Codex.SessionDir));
  } else {
    out += fmt::format("  {:<20} = (default: ~/.codex/sessions)\n", "session_dir");
  }
  return out;
}

}  // namespace

const pipeline::Provider& Agent() {
  static const pipeline::Provider agent{
      .Name = "codex",
      .DisplayName = "Codex",
      .HookAliases = {"codex-hook"},
      .HookFile =
          [] { return std::unique_ptr<hooks::Provider>(std::make_unique<CodexProvider>()); },
      .HookShortText = "Codex hook handlers (invoked programmatically)",
      .SessionDirs =
          [](const types::Config& c) { return std::vector<std::string>{c.CodexSessionDir}; },
      .ListRawFiles = ListUploadCandidates,
      .Redactor = RedactRawFile,
      .SessionCWD = [](const std::string& f, const types::Config&) { return rawSessionCWD(f); },
      .SessionIdentifier = sessionIdentifier,
      .Uploads = {uploader::kUploadRawSync, uploader::kUploadRawBackfill, uploader::kUploadRawHook,
                  uploader::kUploadRawMigration},
      .HookEvents =
          {
              // Registered in this order: Stop, then SessionStart.
              {.Name = "Stop",
               .ShortText = "Run at end of Codex session",
               .Run = RunStop,
               .AgentEvent = "Stop"},
              {.Name = "SessionStart",
               .ShortText = "Run at start of Codex session",
               .Run = pipeline::RunSessionStartSync,
               .AgentEvent = "SessionStart"},
          },
      .ExtraUploads = nullptr,
      .BuildSkeleton = skeleton,
      .SyncTracker = nullptr,
      .Migration = pipeline::MigrationPart::MissingSessions,
      .MigrateExtra = nullptr,
      .ManualSnippet = ManualSnippet,
      .PostInstallNotice = kHookTrustNotice,
      .ConflictAdvice =
          "remove stale wyrl hook entries from ~/.codex/config.toml, then run: wyrl init "
          "setup-hooks and approve hooks in /hooks",
      .MissingAdvice =
          "run: wyrl init setup-hooks, then open Codex, run /hooks, and approve the "
          "Wyrlhaven hooks",
      .ApprovalAdvice = "open Codex, run /hooks, and approve the Wyrlhaven hooks",
      .LegacyFileAdvice = "Wyrlhaven Codex hooks now live in ~/.codex/config.toml",
      .StateFiles = {kHookStateFile},
      .ConfigSection = configSection,
  };
  return agent;
}

}  // namespace wyrl::codex
