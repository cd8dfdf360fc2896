// What has been shipped: per-provider lists of file keys (path, modification
// time, size) and the set of shipped content hashes, plus the choice of
// pending files around the install-time boundary.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/types/candidate.hpp"
#include "internal/types/config.hpp"

namespace wyrl::filestate {

// "<path>:<mtime ms>:<size>"; an error when the file cannot be stat'ed.
Result<std::string> FileStateKey(const std::string& path);
// The same key from facts already known: a stat taken when the file was
// opened for reading, so the key describes exactly the bytes that were read
// and a line appended afterwards leaves the file pending.
std::string FileStateKeyOf(const std::string& path, int64_t mtimeMs, int64_t size);
std::string FileStateKeyOf(const std::string& path, const struct stat& st);
std::string FileStateKeyOf(const std::string& path, const types::FileStatus& st);
// The key of a candidate from the status its listing took, else from the
// file's status now.
Result<std::string> FileStateKeyOf(const types::Candidate& c);

// The status a listing records in its candidates: from the active StatMemo
// when the listing's walk saw the file, else asked of the kernel; nullopt
// when the file cannot be examined.
types::FileStatus StatusOf(const struct stat& st);
std::optional<types::FileStatus> StatusOf(const std::string& path);
// The key of `path` from an fstat of a descriptor open on it.
Result<std::string> FileStateKeyFd(const std::string& path, int fd);

// The path part of a key (before the second-to-last colon), or nullopt.
std::optional<std::string> keyPath(std::string_view key);

using KeyFunc = std::function<Result<std::string>(const std::string& path)>;
// The keys of many candidates at once, one per candidate in order: what the
// KeyFunc gives each, computed together when that is cheaper than one by one
// (and from what the listing recorded in them).
using BatchKeyFunc =
    std::function<std::vector<Result<std::string>>(const std::vector<types::Candidate>& files)>;

class Tracker {
 public:
  explicit Tracker(std::string stateFile, KeyFunc keyFunc = nullptr,
                   BatchKeyFunc batchKeyFunc = nullptr)
      : stateFile_(std::move(stateFile)),
        keyFunc_(std::move(keyFunc)),
        batchKeyFunc_(std::move(batchKeyFunc)) {}

  // Pending files (order kept) and how many were skipped as unchanged.
  std::pair<std::vector<std::string>, int> FilterUnprocessed(
      const std::vector<std::string>& files) const;
  // Records the files as shipped; errors are ignored (the next run
  // re-uploads instead).
  void markBatch(const std::vector<std::string>& files, int64_t maxEntries) const;
  // Records keys taken earlier (when the files were read). A key replaces
  // the stored keys of its path; keys of files that no longer exist are
  // dropped. Over maxEntries, keys without a path part go first, oldest
  // first; a key of a file still present is never dropped for the cap, so
  // the list may stay above it when more files than that exist (dropping
  // them would upload those files again at every run).
  void markKeys(const std::vector<std::string>& keys, int64_t maxEntries) const;
  // The stored keys, oldest first, in the bytes FileStateKey gives (a path
  // that is not valid UTF-8 is stored escaped and read back exactly); a
  // missing or invalid file reads as empty.
  std::vector<std::string> Keys() const;
  const std::string& StateFile() const { return stateFile_; }
  // The key of one file (the tracker's key function), taken before the file
  // is read so that the key never claims changes the upload missed.
  Result<std::string> KeyOf(const std::string& path) const { return key({.Path = path}); }
  // Pending candidates, each with the key FilterUnprocessed compared in its
  // Key ("" when it could not be computed), and how many were skipped. A
  // candidate that already carries a key is not keyed again.
  struct Pending {
    std::vector<types::Candidate> Files;
    int Skipped = 0;
  };
  Pending FilterUnprocessedKeyed(std::vector<types::Candidate> files) const;
  // True when keys are FileStateKey's (path, modification time, size), so a
  // key taken when a file was read can be recorded with markKeys.
  bool PathKeyed() const { return !keyFunc_; }

 private:
  Result<std::string> key(const types::Candidate& c) const;
  std::vector<Result<std::string>> keysOf(const std::vector<types::Candidate>& files) const;
  std::string stateFile_;
  KeyFunc keyFunc_;
  BatchKeyFunc batchKeyFunc_;
};

class HashSet {
 public:
  explicit HashSet(std::string stateFile) : stateFile_(std::move(stateFile)) {}
  std::set<std::string> Load() const;
  void Add(const std::vector<std::string>& hashes) const;

 private:
  std::string stateFile_;
};

// Unix seconds of installed_at ("loading state: ..." on failure); 0 = none.
Result<int64_t> installedAtUnix();

// With boundary 0 the input is returned as is. Otherwise keeps the files
// whose (mtime seconds < boundary) equals `before`; unstat-able files are
// dropped with a warning.
std::vector<std::string> filterByModTime(const std::vector<std::string>& files, int64_t boundary,
                                         bool before);
// The same over candidates, from the status each was listed with.
std::vector<types::Candidate> filterByModTime(std::vector<types::Candidate> files, int64_t boundary,
                                              bool before);

// The data directory's folder of staged uploads, one subfolder per agent.
inline constexpr const char* kStagingDirName = "uploads-raw";

// <data dir>/uploads-raw/<provider>
std::string rawUploadStagingDir(const std::string& provider);

// "." + provider + "-raw-upload-state.json": the sync state of an agent, in
// the data directory.
std::string syncStateFileName(const std::string& provider);

Tracker syncStateTracker(const std::string& provider);
}  // namespace wyrl::filestate
