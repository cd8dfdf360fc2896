/*
 * Builds the single provider descriptor for Claude Code and the two callbacks it alone defines.
 * Agent() fills one function-local static Provider table that points the generic pipeline at the
 * Claude-specific listing, redaction, hook handlers, status-line uploads and hook-file editor.
 * skeleton() adapts a raw session file into the pipeline's skeleton form. configSection() renders
 * the resolved session directories for a settings listing.
 */
#include "agents/claude/agent.hpp"

#include <fmt/format.h>

#include "agents/claude/hookfile.hpp"
#include "agents/claude/hooks.hpp"
#include "agents/claude/redact.hpp"
#include "agents/claude/session_files.hpp"
#include "agents/claude/skeleton.hpp"
#include "agents/claude/snippet.hpp"
#include "agents/claude/statusline.hpp"
#include "internal/common/strutil.hpp"
#include "internal/pipeline/config.hpp"
#include "internal/platform/platform.hpp"
#include "internal/uploader/uploader.hpp"

namespace wyrl::claude {
namespace {

// Moves the raw file's bytes, id, timestamp and working directory into the pipeline form, leaving
// ProjectHash empty; a SkeletonRawFile error is passed through, and the config is not read.
Result<pipeline::Skeleton> skeleton(const std::string& path, const types::Config&) {
  auto f = SkeletonRawFile(path);
  if (!f) return fail(f.error());
  return pipeline::Skeleton{.Bytes = std::move(f->Bytes),
                            .SessionID = std::move(f->SessionID),
                            .RecordedAt = std::move(f->Timestamp),
                            .Project = std::move(f->WorkingDir),
                            .ProjectHash = {}};
}

// True once one entry is more than whitespace; an empty list, or one of blanks only, gives false.
bool anyNonBlank(const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (!common::TrimSpace(s).empty()) return true;
  }
  return false;
}

// "[" + the items quoted + "]", joined by ", ".
std::string quotedList(const std::vector<std::string>& list) {
  // Two items a and b give "[" + Quote(a) + ", " + Quote(b) + "]"; an empty list gives "[]".
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) s += ", ";
    s += common::Quote(list[i]);
  }
  return s + "]";
}

// Three cases, the key padded to 20 columns: with no non-blank configured entry the first resolved
// directory is shown marked "(default)"; one resolved directory is shown alone; several are shown
// as a quoted list. The first two read dirs.front(), so the resolved list must hold at least one
// directory.
std::string configSection(const settings::Settings& s, const std::string& home) {
  std::string out = "\n[collector.claude]\n";
  const auto dirs = pipeline::resolveClaudeSessionDirs(s.Collector.Claude.SessionDir, home);
  if (!anyNonBlank(s.Collector.Claude.SessionDir)) {
    out += fmt::format("  {:<20} = {} (default)\n", "session_dir", common::Quote(dirs.front()));
  } else if (dirs.size() == 1) {
    out += fmt::format("  {:<20} = {}\n", "session_dir", common::Quote(dirs.front()));
  } else {
    out += fmt::format("  {:<20} = {}\n", "session_dir", quotedList(dirs));
  }
  return out;
}

}  // namespace

// The table is built on the first call and every call returns the same object.
const pipeline::Provider& Agent() {
  // OnSessionStart and CheckAuth both hang on the agent event SessionStart; only the two session
  // events are Async, and only OnStatusLine is Optional.
  static const pipeline::Provider agent{
      .Name = "claude",
      .DisplayName = "Claude Code",
      .HookAliases = {"claude-hook"},
      .HookFile =
          [] { return std::unique_ptr<hooks::Provider>(std::make_unique<ClaudeCodeProvider>()); },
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
              {.Name = "OnSessionEnd",
               .ShortText = "Run at end of Claude Code session",
               .Run = RunOnSessionEnd,
               .AgentEvent = "SessionEnd",
               .Async = true},
              {.Name = "OnSessionStart",
               .ShortText = "Run at start of Claude Code session",
               .Run = RunOnSessionStart,
               .AgentEvent = "SessionStart",
               .Async = true},
              {.Name = "CheckAuth",
               .ShortText =
                   "Verify authentication status and emit a system message if not logged in",
               .Run = RunCheckAuth,
               .AgentEvent = "SessionStart"},
              // Claude Code works without its status line.
              {.Name = "OnStatusLine",
               .ShortText = "Run on each Claude Code status line update",
               .Run = RunOnStatusLine,
               .AgentEvent = "StatusLine",
               .Optional = true},
          },
      .ExtraUploads = statuslineUploads,
      .BuildSkeleton = skeleton,
      .SyncTracker = nullptr,
      .Migration = pipeline::MigrationPart::MissingSessions,
      .MigrateExtra = nullptr,
      .ManualSnippet = ManualSnippet,
      .StateFiles = {kStatuslineStateFile},
      .DataDirs = {kStatuslineDir},
      .ConfigSection = configSection,
  };
  return agent;
}

}  // namespace wyrl::claude
