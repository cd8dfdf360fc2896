/*
 * Describes Cursor to the generic pipeline as one static provider: its session directories
 * (projects and chats), how candidates are listed, redacted, skeletonized and matched to a
 * workspace, which upload types and hook events it owns, and the extra agentKv blob stream.
 * Skeletons are salted while they are written, the blob migration always ships content, and the
 * config section prints the database path or its default.
 */
#include "agents/cursor/agent.hpp"

#include <fmt/format.h>

#include "agents/cursor/blob_stream.hpp"
#include "agents/cursor/candidates.hpp"
#include "agents/cursor/hookfile.hpp"
#include "agents/cursor/hooks.hpp"
#include "agents/cursor/sidecar.hpp"
#include "agents/cursor/skeleton.hpp"
#include "agents/cursor/snippet.hpp"
#include "agents/cursor/tracker.hpp"
#include "internal/common/strutil.hpp"
#include "internal/pipeline/hooks.hpp"
#include "internal/pipeline/skeletons.hpp"
#include "internal/state/state.hpp"
#include "internal/uploader/uploader.hpp"

namespace wyrl::cursor {
namespace {

// The conversation record carries the project hash too, so the salt is
// applied while the skeleton is written, not afterwards.
Result<pipeline::Skeleton> skeleton(const std::string& path, const types::Config& cfg) {
  // The salt is read once per skeleton and captured by reference, so every project hash the
  // sidecar writes for this conversation uses the same salt.
  const std::string salt = state::ProjectHashSalt();
  auto f = BuildSkeletonSidecar(path, cfg, [&salt](const std::string& unsalted) {
    return pipeline::saltedProjectHash(salt, unsalted);
  });
  if (!f) return fail(f.error());
  // The conversation id becomes the session id, and Project is left empty, so the workspace
  // travels only as the salted ProjectHash.
  return pipeline::Skeleton{.Bytes = std::move(f->Bytes),
                            .SessionID = std::move(f->ConversationID),
                            .RecordedAt = std::move(f->RecordedAt),
                            .Project = {},
                            .ProjectHash = std::move(f->ProjectHash)};
}

// Every blob, whenever it was created, after every conversation: the
// service asked for all of this account's Cursor data. The blobs are not
// recorded as shipped, so sync's own stream still covers what it covers.
Status migrateBlobs(const pipeline::Provider& p, const types::Config& cfg) {
  // ContentRequired makes the upload ignore a cached stats mode, and a blocked upload comes back
  // as an error instead of switching to stats mode; progress goes to the log.
  AgentKvRun run;
  run.UploadType = uploader::kUploadRawMigrationCursorAgentKV;
  run.ContentRequired = true;
  return uploadCursorAgentKv(p, cfg, run, pipeline::Output::Log);
}

// The second argument is unused. db_path is left-aligned in a 20-wide column; when it is unset,
// the line shows the default location as text in parentheses, not as a quoted value.
std::string configSection(const settings::Settings& s, const std::string&) {
  std::string out = "\n[collector.cursor]\n";
  if (!s.Collector.Cursor.DBPath.empty()) {
    out += fmt::format("  {:<20} = {}\n", "db_path", common::Quote(s.Collector.Cursor.DBPath));
  } else {
    out += fmt::format("  {:<20} = (default: ~/.config/Cursor/User/globalStorage/state.vscdb)\n",
                       "db_path");
  }
  return out;
}

}  // namespace

const pipeline::Provider& Agent() {
  // Built on the first call and shared afterwards; the hook file factory returns a fresh
  // CursorProvider on each call.
  static const pipeline::Provider agent{
      .Name = "cursor",
      .DisplayName = "Cursor",
      .HookAliases = {"cursor-hook"},
      .HookFile =
          [] { return std::unique_ptr<hooks::Provider>(std::make_unique<CursorProvider>()); },
      .HookShortText = "Cursor hook handlers (invoked programmatically)",
      .SessionDirs =
          [](const types::Config& c) {
            return std::vector<std::string>{c.CursorProjectsDir, c.CursorChatsDir};
          },
      .ListRawFiles = ListUploadCandidates,
      .Redactor = RedactRawFile,
      .SessionCWD = CandidateWorkspacePath,
      .SessionIdentifier = nullptr,  // the listing names every conversation
      .Uploads = {uploader::kUploadRawSyncCursorDB, uploader::kUploadRawBackfillCursorDB,
                  uploader::kUploadRawHook, uploader::kUploadRawMigrationCursorDB},
      .HookEvents =
          {
              // Registered in this order: sessionEnd, then sessionStart.
              {.Name = "sessionEnd",
               .ShortText = "Run at end of Cursor session",
               .Run = RunSessionEnd,
               .AgentEvent = "sessionEnd"},
              {.Name = "sessionStart",
               .ShortText = "Run at start of Cursor session",
               .Run = pipeline::RunSessionStartSync,
               .AgentEvent = "sessionStart"},
          },
      .ExtraUploads = cursorAgentKvUploads,
      .ExtraUploadsAfterFailure = true,
      .BuildSkeleton = skeleton,
      .SyncTracker = SyncTracker,
      .Migration = pipeline::MigrationPart::AllData,
      .MigrateExtra = migrateBlobs,
      .ManualSnippet = ManualSnippet,
      .StateFiles = {kAgentKvStateFile},
      .DataDirs = {kVscdbOnlyDir},
      .ConfigSection = configSection,
  };
  return agent;
}

}  // namespace wyrl::cursor
