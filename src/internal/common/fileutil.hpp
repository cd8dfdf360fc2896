// Small file helpers with the program's error conventions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/sink.hpp"
#include "internal/errors/errors.hpp"
#include "internal/platform/fd.hpp"

namespace wyrl::common {

// The file (or directory) does not exist.
using platform::kFileNotFound;

// Reads a whole file. A missing file fails with kFileNotFound (message
// "open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

// True when the path exists (any type, links followed).
bool Exists(const std::string& path);

// The names in a directory (without "." and ".."), sorted in byte order. A
// missing directory fails with kFileNotFound.
Result<std::vector<std::string>> ListDir(const std::string& dir);

// Walks the tree under dir depth first, in name order, and appends the full
// path of every entry that is not a directory and whose name `want` accepts.
// Symbolic links are listed, never followed. Only the listing of dir itself
// can fail; entries below it that cannot be read are skipped.
Status WalkFiles(const std::string& dir, const std::function<bool(std::string_view name)>& want,
                 std::vector<std::string>& out);

// Remembers, on this thread and for the life of the object, the status of
// every entry WalkFiles visits, so the steps that follow a listing (the age
// filter, the tracker's keys) don't ask the kernel again for each file. For
// one pass over a listing: a file changed after the walk keeps its walked
// status here (whatever is read from it takes its own status afresh).
// Memos nest; the innermost one answers.
class StatMemo {
 public:
  StatMemo();
  ~StatMemo();
  StatMemo(const StatMemo&) = delete;
  StatMemo& operator=(const StatMemo&) = delete;

  struct Impl;

 private:
  Impl* impl_;
  StatMemo* outer_;
};

// lstat(2) of path, from the active memo when it holds the path. Returns
// false (errno set) when the path cannot be examined.
bool LstatRemembered(const std::string& path, struct stat& st);
// stat(2) of path: from the active memo when the path was walked as
// something other than a symbolic link, else asked of the kernel.
bool StatRemembered(const std::string& path, struct stat& st);

// Creates the directory and missing parents; new directories get `mode`
// (less the umask). Existing directories are left as they are.
Status MkdirAll(const std::string& path, mode_t mode);

// A file replaced as a whole: everything is written to a temporary file in
// the target's directory (so the rename never crosses file systems), which
// Commit() flushes to disk, gives its mode and renames over the target. A
// reader sees the old file or the new one, never half of one. Dropped
// without Commit(), the temporary file is removed and the target untouched.
class AtomicFile {
 public:
  // Creates the temporary file beside `target`; the target gets exactly
  // `mode` when committed.
  static Result<AtomicFile> Create(const std::string& target, mode_t mode);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Where to stream the contents.
  ByteSink& sink() { return sink_; }
  Status Write(std::string_view data) { return sink_.Write(data); }
  const std::string& target() const { return target_; }

  // fsync, mode, checked close, rename. Any failure removes the temporary
  // file; the object is spent either way.
  Status Commit();
  // Commit() under another name in the same directory, for contents whose
  // name is known only once they are written.
  Status CommitAs(std::string target);

 private:
  AtomicFile(platform::Fd fd, std::string target, mode_t mode);
  void discard();
  platform::Fd fd_;
  std::string target_;
  mode_t mode_ = 0;
  FdSink sink_;
};

// Replaces path with data through an AtomicFile: a reader never sees half a
// file. The file gets exactly `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes (creating or truncating) a file with `mode` for a new file.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// "<op> <path>: <strerror(errno)>" for the current errno; ENOENT carries
// kFileNotFound.
using platform::ErrnoError;

}  // namespace wyrl::common
