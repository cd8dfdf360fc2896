#include "internal/pipeline/batch.hpp"

#include <unistd.h>

#include <cstdio>

#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/detach/detach.hpp"
#include "internal/dirfilter/dirfilter.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/artifacts.hpp"
#include "internal/platform/platform.hpp"
#include "internal/state/state.hpp"
#include "internal/uploader/uploader.hpp"

namespace wyrl::pipeline {
namespace {

// Removes a staging file when its creator is done with it, however it ends.
class StagedFile {
 public:
  explicit StagedFile(std::string path) : path_(std::move(path)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

template <class... A>
void say(Output out, const char* format, A... args) {
  if (out == Output::Log) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, format, args...);
    logger::Info(common::TrimSpace(buf));
    return;
  }
  std::printf(format, args...);
  std::fflush(stdout);
}

Status runExtraUploads(const Provider& p, const types::Config& cfg, int64_t boundary, RunKind kind,
                       Output out) {
  if (!p.ExtraUploads) return {};
  return p.ExtraUploads(p, cfg, boundary, kind, out);
}

}  // namespace

Status uploadRawBatch(const Provider& p, const std::string& uploadType,
                      const std::vector<std::string>& files,
                      const std::optional<filestate::Tracker>& tracker, const types::Config& cfg,
                      Output out) {
  return uploadRawBatchWith(p, uploadType, files, tracker, RedactorFor(p), cfg, out);
}

Status uploadRawBatchWith(const Provider& p, const std::string& uploadType,
                          const std::vector<std::string>& files,
                          const std::optional<filestate::Tracker>& tracker,
                          const types::Redactor& redactor, const types::Config& cfg, Output out) {
  const std::string provider(p.Name);
  std::vector<std::string> pending = files;
  if (tracker) {
    auto [kept, skipped] = tracker->FilterUnprocessed(files);
    pending = std::move(kept);
    if (skipped > 0) {
      say(out, "%s %s: skipped %d unchanged raw files\n", provider.c_str(), uploadType.c_str(), skipped);
    }
  }
  if (pending.empty()) {
    say(out, "No pending raw %s files for %s\n", uploadType.c_str(), provider.c_str());
    return {};
  }
  const std::string staging = filestate::rawUploadStagingDir(provider);
  if (auto r = common::MkdirAll(staging, 0755); !r) return failWrap("creating raw upload staging dir", r.error());
  const std::string batchName = uploadType + "-" + std::to_string(common::NowUnix()) + "-" +
                                std::to_string(static_cast<long>(::getpid())) + ".tar";
  StagedFile batch(platform::JoinPath(staging, batchName));
  std::fflush(stdout);
  auto included = writeRawSessionBundle(batch.path(), provider, pending, redactor, cfg);
  if (!included) return failWrap("bundling raw files", included.error());
  if (included->empty()) {
    say(out, "No raw files readable for %s\n", provider.c_str());
    return {};
  }
  logger::Info("uploading raw batch", "provider", provider, "file_count",
               static_cast<int64_t>(included->size()), "batch", batchName);
  say(out, "Uploading raw batch %s [%s, %zu files]...\n", batchName.c_str(), provider.c_str(),
      included->size());
  auto up = uploader::UploadFile(provider, batch.path(), uploadType, cfg);
  if (up) {
    if (tracker) tracker->markBatch(*included, cfg.MaxStateEntries);
    say(out, "  Done.\n");
    return {};
  }
  Error err = up.error();
  if (is(err, uploader::ErrUploadBlocked) && uploader::IsSkeletonEligible(uploadType)) {
    err = recordStatsModeRefusal(err);
  }
  logger::Error("raw batch upload failed", "provider", provider, "batch", batchName, "err", err);
  if (out == Output::Terminal) std::fprintf(stderr, "  Failed: %s\n", err.message().c_str());
  return fail(err);
}

Status uploadRawFiles(const Provider& p, const types::Config& cfg, Output out) {
  startRawLogsMigration();
  auto files = listProviderRawFiles(p, cfg);
  if (!files) return fail(files.error());
  auto boundary = filestate::installedAtUnix();
  if (!boundary) return fail(boundary.error());
  auto pending = filestate::filterByModTime(*files, *boundary, false);
  if (auto r = uploadRawBatch(p, p.Uploads.Sync, pending, filestate::syncStateTracker(std::string(p.Name)),
                              cfg, out);
      !r) {
    return r;
  }
  return runExtraUploads(p, cfg, *boundary, RunKind::Sync, out);
}

Status uploadRawBackfill(const Provider& p, bool all, const types::Config& cfg, Output out) {
  auto files = listProviderRawFiles(p, cfg);
  if (!files) return fail(files.error());
  auto boundary = filestate::installedAtUnix();
  if (!boundary) return fail(boundary.error());
  auto selected = all ? *files : filestate::filterByModTime(*files, *boundary, true);
  if (auto r = uploadRawBatch(p, p.Uploads.Backfill, selected, std::nullopt, cfg, out); !r) return r;
  return runExtraUploads(p, cfg, *boundary, all ? RunKind::BackfillAll : RunKind::Backfill, out);
}

Status uploadRawHook(const Provider& p, const std::string& path, const types::Config& cfg) {
  if (common::TrimSpace(path).empty()) return {};
  const std::string provider(p.Name);
  if (!p.Redactor || !p.SessionCWD) {
    return fail(provider + " hook uploads are not implemented yet in this build");
  }
  auto filter = dirfilter::NewWithDeny(cfg.DirectoryAllowlist, cfg.DirectoryDenylist);
  std::vector<std::string> one{path};
  if (dirfilter::FilterSessionFiles(&filter, one, provider, p.SessionCWD).empty()) return {};
  const std::string staging = filestate::rawUploadStagingDir(provider);
  if (auto r = common::MkdirAll(staging, 0755); !r) return failWrap("creating raw upload staging dir", r.error());
  auto built = buildRawSessionArtifact(staging, path, p.Redactor, cfg);
  if (!built) return fail(built.error());
  StagedFile artifact(*built);
  auto up = uploader::UploadFile(provider, artifact.path(), p.Uploads.Hook, cfg);
  if (up) return {};
  if (is(up.error(), uploader::ErrUploadBlocked)) return fail(recordStatsModeRefusal(up.error()));
  return fail(up.error());
}

Error recordStatsModeRefusal(const Error& cause) {
  (void)state::SetStatsMode(true);
  return Error(cause.message() +
                   " (the account is in stats mode; this build cannot send stats-only skeletons yet, "
                   "so nothing was uploaded)",
               cause);
}

void startRawLogsMigration() { (void)detach::spawnDefault({"__raw-logs-migration"}); }

}  // namespace wyrl::pipeline
