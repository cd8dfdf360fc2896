// The one-time raw-logs migration: sessions that reached the service before
// raw logs were uploaded have none there. The service names them; this run
// uploads what it finds of them locally ("raw-migration") and then tells the
// service it is complete, after which every later start is a quick no-op.
//
// Every sync starts it in a detached child. A lock file in the data
// directory lets one run at a time; a run that died leaves a lock that
// turns stale after an hour and is then taken over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/types/config.hpp"
#include "internal/types/redactor.hpp"

namespace wyrl::pipeline {

// A lock older than this (by its "started" time, else its modification
// time) belongs to a run that died.
inline constexpr int64_t kMigrationLockStaleSeconds = 3600;

// The held migration lock: a file holding {"pid", "started"}. Taking over a
// stale lock, refreshing and releasing happen under an flock of the file
// and only while its content is still the one this holder wrote, so two
// starts never both take over one stale lock, and a run whose lock was
// taken over never deletes or rewrites its successor's.
class MigrationLock {
 public:
  // The lock at `path`: nullopt when another run holds it (a fresh lock),
  // an error when it cannot be made.
  static Result<std::optional<MigrationLock>> Acquire(const std::string& path);

  MigrationLock(MigrationLock&& other) noexcept;
  MigrationLock& operator=(MigrationLock&&) = delete;
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;
  // Releases the lock if it is still held.
  ~MigrationLock();

  // Rewrites the lock with the current time (so a long run never turns
  // stale between chunks); errors are ignored.
  void Touch();
  // Deletes the lock file when it is still this holder's.
  void Release();

 private:
  MigrationLock(std::string path, std::string content)
      : path_(std::move(path)), content_(std::move(content)) {}
  std::string path_;
  std::string content_;  // what this holder last wrote; "" once released
};

// The migration lock's file name, in the data directory.
inline constexpr const char* kMigrationLockName = ".raw-logs-migration.lock";

// <data directory>/.raw-logs-migration.lock, the data directory created.
Result<std::optional<MigrationLock>> AcquireLock();

// Whether a lock file's content (modification time `mtime`, Unix seconds)
// is stale at `now`.
bool lockIsStale(std::string_view content, int64_t mtime, int64_t now);

// Uploads one chunk of session files ("raw-migration", no tracker).
using MigrationChunkUpload =
    std::function<Status(const Provider& p, const std::vector<types::Candidate>& files,
                         const types::Redactor& redactor)>;

// At most this many session files go in one upload.
inline constexpr size_t kMigrationChunkSize = 500;

// The provider's local files whose session is among `missingIDs`, in
// listing order, uploaded in chunks of kMigrationChunkSize; `afterChunk`
// runs after each chunk that went. The first failing chunk ends it.
Status migrateFileProvider(const Provider& p, const std::vector<std::string>& missingIDs,
                           const types::Config& cfg, const MigrationChunkUpload& upload,
                           const std::function<void()>& afterChunk);

// `wyrl __raw-logs-migration`: succeeds whenever there is nothing it may
// do (lock held, stats mode, no configuration, status unavailable, already
// done); fails only when an upload or the completion call fails.
Status runRawLogsMigration(ProviderTable table);

}  // namespace wyrl::pipeline
