#include "internal/pipeline/migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>
#include <set>

#include "internal/common/datadir.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/batch.hpp"
#include "internal/pipeline/config.hpp"
#include "internal/pipeline/service.hpp"
#include "internal/platform/fd.hpp"
#include "internal/state/state.hpp"
#include "internal/uploader/uploader.hpp"

namespace wyrl::pipeline {
namespace {

std::string lockInfo() {
  return "{\"pid\":" + std::to_string(static_cast<long>(::getpid())) +
         ",\"started\":" + std::to_string(common::NowUnix()) + "}";
}

// Writes `content` to a private file beside the lock (mode 0644), from
// which it is linked or renamed into place: a lock is never seen half
// written.
Result<std::string> writeCandidate(const std::string& path, const std::string& content) {
  const std::string tmp = path + "." + std::to_string(static_cast<long>(::getpid())) + ".tmp";
  auto fd = platform::Fd::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fail(fd.error());
  Status st;
  if (::fchmod(fd->get(), 0644) != 0) st = fail(platform::ErrnoError("chmod", tmp));
  if (st) st = fd->WriteAll(content);
  if (Status closed = fd->Close(); st && !closed) st = closed;
  if (!st) {
    ::unlink(tmp.c_str());
    return fail(st.error());
  }
  return tmp;
}

// The lock file opened and flocked, when `path` still names the opened
// file; nullopt when it vanished or was replaced meanwhile.
std::optional<platform::Fd> openLocked(const std::string& path) {
  auto fd = platform::Fd::Open(path, O_RDONLY);
  if (!fd) return std::nullopt;
  if (!platform::LockExclusive(*fd)) return std::nullopt;
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd->get(), &opened) != 0 || ::stat(path.c_str(), &named) != 0) return std::nullopt;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return std::nullopt;
  return std::move(*fd);
}

int64_t modTime(const platform::Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

}  // namespace

bool lockIsStale(std::string_view content, int64_t mtime, int64_t now) {
  int64_t started = 0;
  if (auto doc = json::Parse(content); doc) {
    json::RecordDecoder d(*doc, "migration.lockInfo");
    int64_t pid = 0;
    d.field("pid", pid).field("started", started);
    if (!d.status()) started = 0;
  }
  if (started == 0) {
    if (mtime < 0) return false;  // cannot tell: leave it to its holder
    started = mtime;
  }
  return now - started > kMigrationLockStaleSeconds;
}

Result<std::optional<MigrationLock>> MigrationLock::Acquire(const std::string& path) {
  const std::string content = lockInfo();
  auto tmp = writeCandidate(path, content);
  if (!tmp) return fail(tmp.error());
  struct Cleanup {
    std::string p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{*tmp};

  // Two rounds: the second covers a lock that vanished between the failed
  // create and the look at it.
  for (int round = 0; round < 2; ++round) {
    if (::link(tmp->c_str(), path.c_str()) == 0)
      return std::optional<MigrationLock>(MigrationLock(path, content));
    if (errno != EEXIST) return fail(platform::ErrnoError("create", path));
    auto held = openLocked(path);
    if (!held) continue;
    auto existing = held->ReadAll();
    if (!existing) return std::optional<MigrationLock>();
    if (!lockIsStale(*existing, modTime(*held), common::NowUnix()))
      return std::optional<MigrationLock>();
    // Stale, and still the file this process flocked: replace it in one
    // step. Another start waiting on the same flock then finds the path
    // naming a new file and looks again, seeing a fresh lock.
    if (::rename(tmp->c_str(), path.c_str()) != 0)
      return fail(platform::ErrnoError("rename", path));
    logger::Info("raw-logs migration: took over a stale lock");
    return std::optional<MigrationLock>(MigrationLock(path, content));
  }
  return std::optional<MigrationLock>();
}

MigrationLock::MigrationLock(MigrationLock&& other) noexcept
    : path_(std::move(other.path_)), content_(std::move(other.content_)) {
  other.content_.clear();
}

MigrationLock::~MigrationLock() { Release(); }

void MigrationLock::Touch() {
  if (content_.empty()) return;
  auto held = openLocked(path_);
  if (!held) return;
  auto current = held->ReadAll();
  if (!current || *current != content_) return;  // taken over: no longer ours
  const std::string fresh = lockInfo();
  auto tmp = writeCandidate(path_, fresh);
  if (!tmp) return;
  if (::rename(tmp->c_str(), path_.c_str()) != 0) {
    ::unlink(tmp->c_str());
    return;
  }
  content_ = fresh;
}

void MigrationLock::Release() {
  if (content_.empty()) return;
  auto held = openLocked(path_);
  if (held) {
    auto current = held->ReadAll();
    if (current && *current == content_) ::unlink(path_.c_str());
  }
  content_.clear();
}

Result<std::optional<MigrationLock>> AcquireLock() {
  auto dir = common::EnsureDataDir();
  if (!dir) return fail(dir.error());
  return MigrationLock::Acquire(*dir + "/" + kMigrationLockName);
}

Status migrateFileProvider(const Provider& p, const std::vector<std::string>& missingIDs,
                           const types::Config& cfg, const MigrationChunkUpload& upload,
                           const std::function<void()>& afterChunk) {
  if (missingIDs.empty()) return {};
  auto files = listProviderRawFiles(p, cfg);
  if (!files) return fail(files.error());
  const std::set<std::string, std::less<>> missing(missingIDs.begin(), missingIDs.end());
  std::vector<types::Candidate> keep;
  // The id each kept session file was asked for under, found once.
  std::map<std::string, std::string, std::less<>> askedAs;
  for (auto& c : *files) {
    auto id = SessionIDOf(p, c);
    if (!id || !missing.contains(*id)) continue;
    if (!id->empty()) askedAs.emplace(c.Path, *id);
    c.SessionID = std::move(*id);
    keep.push_back(std::move(c));
  }
  if (keep.empty()) return {};

  // The artifact carries the id the service asked for.
  types::Redactor base = RedactorFor(p);
  types::Redactor redactor = [askedAs = std::move(askedAs), base](
                                 const std::string& path, const types::Config& c,
                                 common::ByteSink& out) -> Result<types::RedactInfo> {
    auto info = base(path, c, out);
    if (!info) return info;
    if (auto it = askedAs.find(path); it != askedAs.end()) info->SessionID = it->second;
    return info;
  };
  for (size_t start = 0; start < keep.size(); start += kMigrationChunkSize) {
    const size_t end = std::min(keep.size(), start + kMigrationChunkSize);
    std::vector<types::Candidate> chunk(keep.begin() + static_cast<std::ptrdiff_t>(start),
                                        keep.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto st = upload(p, chunk, redactor); !st) return st;
    afterChunk();
  }
  return {};
}

namespace {

// A session file that could not be read or redacted here is a local skip:
// the batch flow has logged the file and the reason, and the service cannot
// be given what this machine cannot read, so it must not hold the completion
// back (every later sync would retry and fail again). Only a failed upload
// does.
Status localSkipsAllowed(const Provider& p, Status st) {
  if (st || st.error().kind() != &ErrSessionsSkipped) return st;
  logger::Warn("raw-logs migration: completing without session files that could not be read",
               "provider", std::string(p.Name), "err", st.error());
  return {};
}

// Every session file of the agent and its extra upload, whenever they were
// made: the service asked for all of this account's data of the agent.
Status migrateAllData(const Provider& p, const types::Config& cfg, MigrationLock& lock) {
  auto files = listProviderRawFiles(p, cfg);
  if (!files) return fail(files.error());
  if (auto st = localSkipsAllowed(
          p, uploadRawBatch(p, p.Uploads.Migration, *files, std::nullopt, cfg, Output::Log));
      !st)
    return st;
  lock.Touch();
  return p.MigrateExtra ? p.MigrateExtra(p, cfg) : Status{};
}

Status migrate(ProviderTable table, const types::Config& cfg, MigrationLock& lock) {
  auto status = fetchRawLogStatus(cfg.PrimaryURL, cfg.BearerToken);
  if (!status) {
    logger::Debug("raw-logs migration: status fetch failed, skipping", "error", status.error());
    return {};
  }
  if (status->Done) return {};

  const MigrationChunkUpload upload = [&cfg](const Provider& p,
                                             const std::vector<types::Candidate>& files,
                                             const types::Redactor& redactor) {
    return localSkipsAllowed(p, uploadRawBatchWith(p, p.Uploads.Migration, files, std::nullopt,
                                                   redactor, cfg, Output::Log));
  };
  for (const Provider& p : table) {
    if (p.Migration != MigrationPart::MissingSessions) continue;
    auto it = status->Missing.find(p.Name);
    if (it == status->Missing.end() || it->second.empty()) continue;
    if (auto st = migrateFileProvider(p, it->second, cfg, upload, [&lock] { lock.Touch(); }); !st) {
      logger::Debug("raw-logs migration: " + std::string(p.Name) + " upload failed", "error",
                    st.error());
      return st;
    }
  }
  // Data asked for whole goes before the completion: once complete, the
  // service never asks for it again.
  for (const auto& name : status->HasData) {
    const Provider* p = FindProvider(name, table);
    Status st = p != nullptr && p->Migration == MigrationPart::AllData
                    ? migrateAllData(*p, cfg, lock)
                    : Status(fail("no reader for " + name + " data in this build"));
    if (!st) {
      logger::Debug("raw-logs migration: " + name + " upload failed", "error", st.error());
      return st;
    }
  }
  return finalizeRawLogsMigration(cfg.PrimaryURL, cfg.BearerToken, cfg.CLIVersion, cfg.Hostname);
}

}  // namespace

Status runRawLogsMigration(ProviderTable table) {
  // In stats mode the service refuses every content upload, and the
  // migration's types are never replaced by skeletons: nothing to do.
  if (auto [stats, known] = state::StatsModeCached(); known && stats) {
    logger::Debug("raw-logs migration: skipped in stats mode");
    return {};
  }
  auto lock = AcquireLock();
  if (!lock) {
    logger::Debug("raw-logs migration: lock unavailable", "error", lock.error());
    return {};
  }
  if (!*lock) return {};
  auto cfg = loadConfig();
  if (!cfg) return {};
  Status st = migrate(table, *cfg, **lock);
  (*lock)->Release();
  return st;
}

}  // namespace wyrl::pipeline
