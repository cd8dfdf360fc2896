/*
 * Ships Cursor's agentKv blobs as one content-hashed stream artifact. cursorAgentKvUploads turns a
 * sync or backfill run into AgentKvRun settings. uploadCursorAgentKv then honors stats mode and
 * builds the stream, leaving out already-shipped blobs when the run excludes them. It then either
 * writes the artifact to a preview directory or stages it as a single-artifact tar batch, uploads
 * it and deletes it. The shipped hash set is shared across runs: it is loaded before building and
 * extended only after a successful recorded upload.
 */
#include "agents/cursor/blob_stream.hpp"
#include "agents/cursor/tracker.hpp"

#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "internal/common/fileutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/artifacts.hpp"
#include "internal/platform/platform.hpp"
#include "internal/state/state.hpp"
#include "internal/uploader/uploader.hpp"
#include "agents/cursor/blobs.hpp"

namespace wyrl::cursor {

using namespace wyrl::pipeline;  // NOLINT: the batch machinery the blobs go through

namespace {

constexpr const char* kStatsSkipLine = "Stats mode: skipping cursor agentKv stream (content)\n";

// A progress line on standard output, or an info line of the log.
void say(const Output& out, const std::string& text) {
  // Log mode strips trailing newlines and spaces, so "  Done.\n" is logged as "  Done."; stdout is
  // flushed so each progress line appears at once.
  if (out == Output::Log) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    logger::Info(line);
    return;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

Status cursorAgentKvUploads(const Provider& p, const types::Config& cfg, int64_t boundary,
                            RunKind kind, const Output& out) {
  const bool sync = kind == RunKind::Sync;
  AgentKvRun run;
  run.UploadType =
      sync ? uploader::kUploadRawSyncCursorAgentKV : uploader::kUploadRawBackfillCursorAgentKV;
  // BackfillAll passes 0 instead of the boundary; sync and backfill pass opposite Before values,
  // and only sync drops hashes already shipped.
  run.InstalledAt = kind == RunKind::BackfillAll ? 0 : boundary;
  run.Before = !sync;
  run.ExcludeShipped = sync;
  run.Record = true;
  return uploadCursorAgentKv(p, cfg, run, out);
}

Status uploadCursorAgentKv(const Provider& p, const types::Config& cfg, const AgentKvRun& run,
                           const Output& out) {
  const std::string& uploadType = run.UploadType;
  // Only a cached stats mode that is known to be on skips here; an unknown one proceeds, and stats
  // mode may then be learned from a blocked upload below.
  if (!run.ContentRequired) {
    if (auto [stats, known] = state::StatsModeCached(); known && stats) {
      say(out, kStatsSkipLine);
      return {};
    }
  }
  // Loaded even when nothing is excluded, because a recorded run adds to this same set after
  // uploading.
  const filestate::HashSet shipped = AgentKvShipped();
  const std::set<std::string> exclude =
      run.ExcludeShipped ? shipped.Load() : std::set<std::string>{};
  auto stream = BuildAgentKvFile(exclude, run.InstalledAt, run.Before, cfg);
  if (!stream) return failWrap("building cursor agentKv stream", stream.error());
  if (stream->Hashes.empty() || stream->Bytes.empty()) {
    say(out, "No new cursor agentKv blobs to upload\n");
    return {};
  }
  // Naming by the hash of the bytes gives identical streams the same artifact name.
  const std::string base = "agentkv-" + AgentKvFileHash(stream->Bytes);
  auto artifact = packRawArtifactEntries(base, "notimestamp", {{base + ".jsonl", stream->Bytes}},
                                         common::NowUnix());
  if (!artifact) return fail(artifact.error());
  const auto& [artifactFile, artifactBytes] = *artifact;
  if (out.preview()) {
    if (auto r = common::MkdirAll(out.previewDir, 0700); !r) return fail(r.error());
    const std::string path = platform::JoinPath(out.previewDir, artifactFile);
    if (auto r = common::WriteFile(path, artifactBytes, 0644); !r) return fail(r.error());
    say(out, "  " + artifactFile + ": cursor agentKv stream, " +
                 std::to_string(stream->Hashes.size()) + " blobs\n");
    return {};
  }
  const std::string staging = filestate::rawUploadStagingDir(std::string(p.Name));
  if (auto r = common::MkdirAll(staging, 0755); !r) {
    return failWrap("creating raw upload staging dir", r.error());
  }
  // Type, Unix seconds and process id keep batches from separate runs apart, e.g.
  // "<type>-<seconds>-<pid>.tar".
  const std::string batch =
      platform::JoinPath(staging, uploadType + "-" + std::to_string(common::NowUnix()) + "-" +
                                      std::to_string(static_cast<long>(::getpid())) + ".tar");
  if (Status st = writeSingleArtifactBatch(batch, artifactFile, artifactBytes); !st) {
    ::unlink(batch.c_str());
    return st;
  }
  logger::Info("uploading cursor agentKv stream", "blobs",
               static_cast<int64_t>(stream->Hashes.size()), "upload_type", uploadType);
  say(out,
      "Uploading cursor agentKv stream [" + std::to_string(stream->Hashes.size()) + " blobs]...\n");
  Status up = uploader::UploadFile(std::string(p.Name), batch, uploadType, cfg);
  ::unlink(batch.c_str());
  if (!up) {
    // Only a run that does not require content turns a blocked upload into stats mode (the result
    // of saving it is ignored) and into success; its hashes stay unrecorded.
    if (is(up.error(), uploader::ErrUploadBlocked) && !run.ContentRequired) {
      (void)state::SetStatsMode(true);
      say(out, kStatsSkipLine);
      return {};
    }
    return up;
  }
  if (run.Record) shipped.Add(stream->Hashes);
  say(out, "  Done.\n");
  return {};
}

}  // namespace wyrl::cursor
