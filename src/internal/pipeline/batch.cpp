#include "internal/pipeline/batch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "internal/common/datadir.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/detach/detach.hpp"
#include "internal/dirfilter/dirfilter.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/artifacts.hpp"
#include "internal/pipeline/preview.hpp"
#include "internal/pipeline/skeletons.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"
#include "internal/state/state.hpp"
#include "internal/uploader/uploader.hpp"

namespace wyrl::pipeline {
namespace {

// Staging files untouched this long belong to a run that died.
constexpr int64_t kStaleStagingSeconds = 3600;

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

// One progress line: on standard output, or as an info line of the log.
[[gnu::format(printf, 2, 3)]] void say(const Output& out, const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  std::va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  if (out == Output::Log) {
    logger::Info(std::string(common::TrimSpace(text)));
    return;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// "<type>-<unix>-<pid>.tar", unique within the process: a batch started in
// the same second as the previous one takes the next second's number.
std::string nextBatchName(const std::string& uploadType) {
  static int64_t last = 0;
  int64_t now = common::NowUnix();
  if (now <= last) now = last + 1;
  last = now;
  return uploadType + "-" + std::to_string(now) + "-" +
         std::to_string(static_cast<long>(::getpid())) + ".tar";
}

// Each session of a refused batch in a batch of its own, with the key its
// candidate already carries.
Status uploadOneByOne(const Provider& p, const std::string& uploadType, const Bundle& bundle,
                      const std::vector<types::Candidate>& pending,
                      const std::optional<filestate::Tracker>& tracker,
                      const types::Redactor& redactor, const types::Config& cfg,
                      const Output& out) {
  std::optional<Error> first;
  int failed = 0;
  for (const auto& b : bundle.Included) {
    const std::vector<types::Candidate> one{pending[b.Index]};
    if (auto r = uploadRawBatchWith(p, uploadType, one, tracker, redactor, cfg, out); !r) {
      ++failed;
      logger::Error("raw session upload failed", "provider", std::string(p.Name), "file", b.Path,
                    "err", r.error());
      if (!first) first = r.error();
    }
  }
  if (!first) return {};
  return fail(Error(std::to_string(failed) + " of " + std::to_string(bundle.Included.size()) + " " +
                        std::string(p.Name) +
                        " sessions were not uploaded; first: " + first->message(),
                    *first));
}

// Holds an exclusive lock on the agent's sync lock file for the life of the
// object: two syncs of one agent never build and upload the same batch; the
// second waits, then finds nothing new.
class SyncLock {
 public:
  static Result<SyncLock> Acquire(const std::string& provider) {
    const std::string dir = common::MustWyrlhavenDir();
    if (auto r = common::MkdirAll(dir, 0755); !r)
      return failWrap("creating data directory", r.error());
    auto fd = platform::Fd::Open(platform::JoinPath(dir, SyncLockFileName(provider)),
                                 O_RDWR | O_CREAT, 0644);
    if (!fd) return failWrap("opening sync lock", fd.error());
    if (auto r = platform::LockExclusive(*fd); !r) return failWrap("locking sync", r.error());
    return SyncLock(std::move(*fd));
  }

 private:
  explicit SyncLock(platform::Fd fd) : fd_(std::move(fd)) {}
  platform::Fd fd_;  // closing it releases the lock
};

bool processAlive(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The decimal number `digits`, or 0 when it is not one (or absurdly large).
long parsePid(std::string_view digits) {
  long pid = 0;
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// The pid in a batch name "<type>-<unix>-<pid>.tar", or 0.
long batchOwner(std::string_view name) {
  if (!name.ends_with(".tar")) return 0;
  name.remove_suffix(4);
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return 0;
  return parsePid(name.substr(dash + 1));
}

constexpr std::string_view kHookDirPrefix = "hook-";

// The pid of a hook's own staging directory "hook-<pid>", or 0.
long hookDirOwner(std::string_view name) {
  if (!name.starts_with(kHookDirPrefix)) return 0;
  return parsePid(name.substr(kHookDirPrefix.size()));
}

// A hook builds its artifact in a directory of its own, so a hook killed
// half-way leaves something a later sync can attribute to a dead process.
// Removed with whatever is in it when the hook returns.
class HookStagingDir {
 public:
  static Result<HookStagingDir> Create(const std::string& staging) {
    if (auto r = common::MkdirAll(staging, 0755); !r)
      return failWrap("creating raw upload staging dir", r.error());
    std::string dir = platform::JoinPath(
        staging, std::string(kHookDirPrefix) + std::to_string(static_cast<long>(::getpid())));
    if (auto r = common::MkdirAll(dir, 0700); !r)
      return failWrap("creating raw upload staging dir", r.error());
    return HookStagingDir(std::move(dir));
  }
  HookStagingDir(HookStagingDir&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  HookStagingDir(const HookStagingDir&) = delete;
  HookStagingDir& operator=(const HookStagingDir&) = delete;
  ~HookStagingDir() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return dir_; }

 private:
  explicit HookStagingDir(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Removes the regular files of a dead hook's directory, then the directory.
void removeHookDir(const std::string& dir) {
  if (auto names = common::ListDir(dir)) {
    for (const auto& n : *names) {
      const std::string path = platform::JoinPath(dir, n);
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
  }
  if (::rmdir(dir.c_str()) == 0) logger::Info("removed stale staging directory", "dir", dir);
}

// Removes what killed runs left in a staging directory: batches and hook
// directories whose process is gone, and artifacts or temporary files
// untouched for an hour (a live run keeps writing to its own).
void sweepStaging(const std::string& dir) {
  auto names = common::ListDir(dir);
  if (!names) return;
  const int64_t now = common::NowUnix();
  for (const auto& n : *names) {
    const std::string path = platform::JoinPath(dir, n);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    const bool stale = now - static_cast<int64_t>(st.st_mtim.tv_sec) > kStaleStagingSeconds;
    if (S_ISDIR(st.st_mode)) {
      const long owner = hookDirOwner(n);
      if (owner > 0 && (stale || !processAlive(owner))) removeHookDir(path);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const long owner = batchOwner(n);
    const bool ours = owner > 0 || n.ends_with(".jsonl.tar.gz") || n.starts_with(".wyrl-");
    if (!ours) continue;
    if (stale || (owner > 0 && !processAlive(owner))) {
      if (::unlink(path.c_str()) == 0) logger::Info("removed stale staging file", "file", path);
    }
  }
}

// The agent's uploads besides its session files, after the session files'
// batch ended with `batch`. The batch's failure is the run's result; one of
// the extra uploads is logged beside it.
Status runExtraUploads(const Provider& p, const types::Config& cfg, int64_t boundary, RunKind kind,
                       const Output& out, Status batch) {
  if (!p.ExtraUploads) return batch;
  if (!batch && !p.ExtraUploadsAfterFailure) return batch;
  Status extra = p.ExtraUploads(p, cfg, boundary, kind, out);
  if (!batch) {
    if (!extra) {
      logger::Error("extra uploads failed", "provider", std::string(p.Name), "err", extra.error());
    }
    return batch;
  }
  return extra;
}

// Records the files a skeleton upload covered, with the keys taken before
// they were read: a file key from the status taken as the skeleton was
// built, or the key a tracker with its own key function gave the candidate
// (`files`, the list the skeletons were built from; a candidate whose key
// failed has none and is not marked).
void markSkeletons(const std::optional<filestate::Tracker>& tracker,
                   const std::vector<types::Candidate>& files,
                   const std::vector<SkeletonBuilt>& built, const types::Config& cfg) {
  if (!tracker || built.empty()) return;
  std::vector<std::string> keys;
  for (const auto& b : built) {
    const std::string& key = tracker->PathKeyed() ? b.Key : files[b.Index].Key;
    if (!key.empty()) keys.push_back(key);
  }
  tracker->markKeys(keys, cfg.MaxStateEntries);
}

}  // namespace

Status uploadRawBatch(const Provider& p, const std::string& uploadType,
                      const std::vector<types::Candidate>& files,
                      const std::optional<filestate::Tracker>& tracker, const types::Config& cfg,
                      const Output& out) {
  return uploadRawBatchWith(p, uploadType, files, tracker, RedactorFor(p), cfg, out);
}

Status uploadRawBatchWith(const Provider& p, const std::string& uploadType,
                          const std::vector<std::string>& files,
                          const std::optional<filestate::Tracker>& tracker,
                          const types::Redactor& redactor, const types::Config& cfg,
                          const Output& out) {
  return uploadRawBatchWith(p, uploadType, types::CandidatesOf(files), tracker, redactor, cfg, out);
}

Status uploadRawBatchWith(const Provider& p, const std::string& uploadType,
                          const std::vector<types::Candidate>& files,
                          const std::optional<filestate::Tracker>& tracker,
                          const types::Redactor& redactor, const types::Config& cfg,
                          const Output& out) {
  const std::string provider(p.Name);
  std::vector<types::Candidate> pending = files;
  // The tracker keys each candidate here, before anything is read, and the
  // key stays with the candidate. A tracker with its own key function (one
  // that reads more than the file's own status) marks with that key: what
  // changes while the upload runs stays pending.
  if (tracker) {
    auto filtered = tracker->FilterUnprocessedKeyed(files);
    const int skipped = filtered.Skipped;
    pending = std::move(filtered.Files);
    if (skipped > 0) {
      say(out, "%s %s: skipped %d unchanged raw files\n", provider.c_str(), uploadType.c_str(),
          skipped);
    }
  }
  if (pending.empty()) {
    say(out, "No pending raw %s files for %s\n", uploadType.c_str(), provider.c_str());
    return {};
  }
  if (out.preview())
    return writePreview(provider, uploadType, pending, redactor, cfg, out.previewDir);
  if (auto sk = maybeUploadSkeletons(p, uploadType, pending, cfg, out); sk.Handled) {
    markSkeletons(tracker, pending, sk.Built, cfg);
    return sk.Result;
  }
  const std::string staging = filestate::rawUploadStagingDir(provider);
  if (auto r = common::MkdirAll(staging, 0755); !r)
    return failWrap("creating raw upload staging dir", r.error());
  const std::string batchName = nextBatchName(uploadType);
  StagedFile batch(platform::JoinPath(staging, batchName));
  std::fflush(stdout);
  auto bundle = writeRawSessionBundle(batch.path(), provider, pending, redactor, cfg);
  if (!bundle) return failWrap("bundling raw files", bundle.error());
  const Status skippedLocally =
      bundle->Skipped == 0
          ? Status{}
          : Status(fail(Error(std::to_string(bundle->Skipped) + " " + provider +
                                  " session file(s) could not be read or packed and were left for "
                                  "the next sync (see the log)",
                              ErrSessionsSkipped)));
  if (bundle->Included.empty()) {
    say(out, "No raw files readable for %s\n", provider.c_str());
    return skippedLocally;
  }
  logger::Info("uploading raw batch", "provider", provider, "file_count",
               static_cast<int64_t>(bundle->Included.size()), "batch", batchName);
  say(out, "Uploading raw batch %s [%s, %zu files]...\n", batchName.c_str(), provider.c_str(),
      bundle->Included.size());
  auto up = uploader::UploadFile(provider, batch.path(), uploadType, cfg);
  if (up) {
    if (tracker) {
      // Each file is marked with the key taken before it was read: a line
      // appended while the sync ran changes the file's key, so it goes next
      // time. A session whose sub-agent transcript could not be read goes
      // again too, when it can.
      std::vector<std::string> keys;
      for (const auto& b : bundle->Included) {
        if (!b.Complete) continue;
        const std::string& key = tracker->PathKeyed() ? b.Key : pending[b.Index].Key;
        if (!key.empty()) keys.push_back(key);
      }
      tracker->markKeys(keys, cfg.MaxStateEntries);
    }
    say(out, "  Done.\n");
    return skippedLocally;
  }
  Error err = up.error();
  if (is(err, uploader::ErrUploadRejected) && bundle->Included.size() > 1) {
    // The service refused the batch as malformed: one file must not hold
    // back the others, so each goes in a batch of its own.
    logger::Warn("raw batch rejected; uploading its sessions one by one", "provider", provider,
                 "batch", batchName, "err", err);
    say(out, "  Rejected; uploading the %zu sessions one by one...\n", bundle->Included.size());
    return uploadOneByOne(p, uploadType, *bundle, pending, tracker, redactor, cfg, out);
  }
  if (is(err, uploader::ErrUploadBlocked) && uploader::IsSkeletonEligible(uploadType)) {
    // The account is in stats mode: the same files go as skeletons.
    ::unlink(batch.path().c_str());
    std::vector<types::Candidate> included;
    for (const auto& b : bundle->Included) included.push_back(pending[b.Index]);
    auto sk = recordStatsModeRefusal(p, included, cfg, out);
    markSkeletons(tracker, included, sk.Built, cfg);
    if (!sk.Result) return sk.Result;
    return skippedLocally;
  }
  logger::Error("raw batch upload failed", "provider", provider, "batch", batchName, "err", err);
  if (out == Output::Terminal) std::fprintf(stderr, "  Failed: %s\n", err.message().c_str());
  return fail(err);
}

Status uploadRawFiles(const Provider& p, const types::Config& cfg, const Output& out) {
  auto lock = SyncLock::Acquire(std::string(p.Name));
  if (!lock) return fail(lock.error());
  sweepStaging(filestate::rawUploadStagingDir(std::string(p.Name)));
  // The listing's walk stats every file once; the age filter and the
  // tracker's keys reuse that.
  common::StatMemo memo;
  auto files = listProviderRawFiles(p, cfg);
  if (!files) return fail(files.error());
  auto boundary = filestate::installedAtUnix();
  if (!boundary) return fail(boundary.error());
  auto pending = filestate::filterByModTime(std::move(*files), *boundary, false);
  Status batch = uploadRawBatch(p, p.Uploads.Sync, pending, SyncTrackerFor(p, cfg), cfg, out);
  return runExtraUploads(p, cfg, *boundary, RunKind::Sync, out, std::move(batch));
}

Result<BackfillSelection> backfillFiles(const Provider& p, bool all, const types::Config& cfg) {
  common::StatMemo memo;
  auto files = listProviderRawFiles(p, cfg);
  if (!files) return fail(files.error());
  auto boundary = filestate::installedAtUnix();
  if (!boundary) return fail(boundary.error());
  auto selected =
      all ? std::move(*files) : filestate::filterByModTime(std::move(*files), *boundary, true);
  return BackfillSelection{std::move(selected), *boundary};
}

Status uploadRawBackfill(const Provider& p, bool all, const types::Config& cfg, const Output& out) {
  auto selected = backfillFiles(p, all, cfg);
  if (!selected) return fail(selected.error());
  Status batch = uploadRawBatch(p, p.Uploads.Backfill, selected->Files, std::nullopt, cfg, out);
  const RunKind kind = all ? RunKind::BackfillAll : RunKind::Backfill;
  return runExtraUploads(p, cfg, selected->Boundary, kind, out, std::move(batch));
}

Result<bool> uploadRawHook(const Provider& p, const std::string& path, const types::Config& cfg) {
  if (common::TrimSpace(path).empty()) return true;
  const std::string provider(p.Name);
  if (!p.Redactor || !p.SessionCWD) {
    return fail(provider + " hook uploads are not implemented yet in this build");
  }
  auto filter = dirfilter::NewWithDeny(cfg.DirectoryAllowlist, cfg.DirectoryDenylist);
  const dirfilter::CwdFunc cwdOf = [&](const std::string& f) { return p.SessionCWD(f, cfg); };
  const auto one =
      dirfilter::FilterCandidates(&filter, {types::Candidate{.Path = path}}, provider, cwdOf);
  if (one.empty()) return true;
  if (auto sk = maybeUploadSkeletons(p, p.Uploads.Hook, one, cfg, Output::Log); sk.Handled) {
    if (!sk.Result) return fail(sk.Result.error());
    return true;
  }
  auto staging = HookStagingDir::Create(filestate::rawUploadStagingDir(provider));
  if (!staging) return fail(staging.error());
  BuiltArtifact info;
  auto built = buildRawSessionArtifact(staging->path(), path, p.Redactor, cfg, &info);
  if (!built && is(built.error(), types::ErrNoContentYet)) {
    logger::Info("hook upload: nothing to send yet", "provider", provider, "file", path);
    return true;
  }
  if (!built) return fail(built.error());
  StagedFile artifact(*built);
  auto up = uploader::UploadFile(provider, artifact.path(), p.Uploads.Hook, cfg);
  if (up) return info.Complete;
  if (is(up.error(), uploader::ErrUploadBlocked)) {
    ::unlink(artifact.path().c_str());
    if (auto sk = recordStatsModeRefusal(p, one, cfg, Output::Log).Result; !sk)
      return fail(sk.error());
    return true;
  }
  return fail(up.error());
}

SkeletonOutcome recordStatsModeRefusal(const Provider& p,
                                       const std::vector<types::Candidate>& files,
                                       const types::Config& cfg, const Output& out) {
  logger::Info("service reports stats mode; uploading skeletons instead of content", "provider",
               std::string(p.Name));
  (void)state::SetStatsMode(true);
  auto sk = uploadSkeletons(p, files, cfg, out);
  if (sk.Handled) return sk;
  // The upload-URL request said stats mode and the skeleton post said full
  // mode: the service contradicts itself; nothing more is tried this run and
  // the files stay pending.
  sk.Handled = true;
  sk.Result =
      fail(Error("the service refused both content and skeletons (" +
                     std::string(uploader::ErrUploadBlocked.message) + ", then " +
                     std::string(uploader::ErrNotInStatsMode.message) + "); nothing was uploaded",
                 uploader::ErrUploadBlocked));
  return sk;
}

void startRawLogsMigration() { (void)detach::spawnDefault({"__raw-logs-migration"}); }

}  // namespace wyrl::pipeline
