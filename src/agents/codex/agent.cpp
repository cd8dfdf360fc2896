/*
 * Builds Codex's single pipeline::Provider descriptor and fills its generic slots with Codex's own
 * readers, redactor and hook-file editor. The two local helpers reshape Codex results to match
 * what those slots expect.
 */
#include "agents/codex/agent.hpp"

#include "agents/codex/hookfile.hpp"
#include "agents/codex/hooks.hpp"
#include "agents/codex/redact.hpp"
#include "agents/codex/session_files.hpp"
#include "agents/codex/skeleton.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/uploader/uploader.hpp"

namespace wyrl::codex {
namespace {

// Adapts SkeletonRawFile to the skeleton slot. An error passes through unchanged; otherwise each
// field is moved out of the local result, the config goes unused and ProjectHash stays empty.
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
  // Whatever makes CodexSessionID fail, the caller only sees that there is no identifier.
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

const pipeline::Provider& Agent() {
  // A function-local static is built once, on the first call, and the language makes that
  // initialization thread-safe. Every caller therefore shares this one descriptor. ExtraUploads,
  // SyncTracker and MigrateExtra are left null here.
  static const pipeline::Provider agent{
      .Name = "codex",
      .DisplayName = "Codex",
      .HookAliases = {"codex-hook"},
      .HookFile = [] { return std::unique_ptr<hooks::Provider>(std::make_unique<CodexProvider>()); },
      .HookShortText = "Codex hook handlers (invoked programmatically)",
      .SessionDirs = [](const types::Config& c) { return std::vector<std::string>{c.CodexSessionDir}; },
      .ListRawFiles = ListRawUploadFiles,
      .Redactor = RedactRawFile,
      .SessionCWD = [](const std::string& f, const types::Config&) { return rawSessionCWD(f); },
      .SessionIdentifier = sessionIdentifier,
      .Uploads = {uploader::kUploadRawSync, uploader::kUploadRawBackfill, uploader::kUploadRawHook,
                  uploader::kUploadRawMigration},
      .HookEvents =
          {
              {"SessionStart", "Run at start of Codex session", pipeline::RunSessionStartSync},
              {"Stop", "Run at end of Codex session", RunStop},
          },
      .ExtraUploads = nullptr,
      .BuildSkeleton = skeleton,
      .SyncTracker = nullptr,
      .Migration = pipeline::MigrationPart::MissingSessions,
      .MigrateExtra = nullptr,
  };
  return agent;
}

}  // namespace wyrl::codex
