/*
 * File-system helpers: reading and listing files, a recursive file walk whose stat results can be
 * memoized per thread, directory creation, and AtomicFile, which writes to a hidden temporary file
 * beside the target and renames it over the target on Commit. A StatMemo on the stack makes itself
 * the thread's active memo. While it lives, walkAt records each kept file's lstat result, and
 * LstatRemembered and StatRemembered answer from that record before asking the system. Nested
 * memos form a stack through outer_.
 */
#include "internal/common/fileutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/platform.hpp"

namespace wyrl::common {

Result<std::string> ReadFile(const std::string& path) {
  auto fd = platform::Fd::Open(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return fd->ReadAll();
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(ErrnoError("open", dir));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // Names are sorted so that callers see a stable order, whatever order readdir gives.
  std::sort(names.begin(), names.end());
  return names;
}

struct StatMemo::Impl {
  std::unordered_map<std::string, struct stat> entries;
};

namespace {
// The innermost live StatMemo of this thread and its owner; null when there is none.
thread_local StatMemo::Impl* activeMemo = nullptr;
thread_local StatMemo* activeMemoOwner = nullptr;

// Does nothing outside a StatMemo.
void remember(const std::string& path, const struct stat& st) {
  if (activeMemo != nullptr) activeMemo->entries.insert_or_assign(path, st);
}

// Every entry below the open directory `dirFd` (whose path is dir), stated
// relative to the directory: one short lookup per entry instead of a walk
// down the whole path.
void walkAt(int dirFd, const std::string& dir, const std::function<bool(std::string_view name)>& want,
            std::vector<std::string>& out) {
  // fdopendir takes over dirFd on success, and closedir below closes it; on failure it must be
  // closed here.
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    ::close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  const int fd = ::dirfd(d);
  for (const auto& name : names) {
    std::string full = platform::JoinPath(dir, name);
    struct stat st;
    // AT_SYMLINK_NOFOLLOW stats links themselves, so a symlink to a directory is treated as a
    // non-directory entry. Entries that vanish or fail to stat are skipped.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW keeps the walk from descending through a link swapped in after the stat. A
      // subdirectory that fails to open is skipped.
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walkAt(sub, full, want, out);
    } else if (want(name)) {
      remember(full, st);
      out.push_back(std::move(full));
    }
  }
  ::closedir(d);
}
}  // namespace

// Pushes this memo: the previous owner is saved in outer_ and this memo becomes the active one.
StatMemo::StatMemo() : impl_(new Impl), outer_(activeMemoOwner) {
  activeMemo = impl_;
  activeMemoOwner = this;
}

// Restores the outer memo, so memos must be destroyed in reverse order of construction on the same
// thread.
StatMemo::~StatMemo() {
  activeMemoOwner = outer_;
  activeMemo = outer_ != nullptr ? outer_->impl_ : nullptr;
  delete impl_;
}

bool LstatRemembered(const std::string& path, struct stat& st) {
  if (activeMemo != nullptr) {
    if (auto it = activeMemo->entries.find(path); it != activeMemo->entries.end()) {
      st = it->second;
      return true;
    }
  }
  return ::lstat(path.c_str(), &st) == 0;
}

bool StatRemembered(const std::string& path, struct stat& st) {
  if (activeMemo != nullptr) {
    // Symlink entries are skipped because stat follows the link, while the memo holds the link's
    // own lstat data.
    if (auto it = activeMemo->entries.find(path); it != activeMemo->entries.end() && !S_ISLNK(it->second.st_mode)) {
      st = it->second;
      return true;
    }
  }
  return ::stat(path.c_str(), &st) == 0;
}

Status WalkFiles(const std::string& dir, const std::function<bool(std::string_view name)>& want,
                 std::vector<std::string>& out) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(ErrnoError("open", dir));
  // Only failing to open dir is an error; problems below it are skipped silently.
  walkAt(fd, dir, want, out);
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates parents first by recursing on the part before the last slash: "a/b/c" makes "a", then
// "a/b", then "a/b/c". An empty path succeeds without doing anything.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // An existing non-directory fails with ENOTDIR.
    errno = ENOTDIR;
    return fail(ErrnoError("mkdir", path));
  }
  auto slash = path.find_last_of('/');
  // The slash > 0 test stops the recursion at the root for paths like "/x".
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), mode); !r) return r;
  }
  // EEXIST is accepted in case another process created the directory between the stat and the
  // mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(ErrnoError("mkdir", path));
  return {};
}

AtomicFile::AtomicFile(platform::Fd fd, std::string target, mode_t mode)
    : fd_(std::move(fd)), target_(std::move(target)), mode_(mode), sink_(fd_.get(), fd_.name()) {}

// sink_ is rebuilt from the moved descriptor rather than moved, so it refers to this object's
// file.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      target_(std::move(other.target_)),
      mode_(other.mode_),
      sink_(fd_.get(), fd_.name()) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The temporary this object already holds is unlinked before it takes over other's.
    discard();
    fd_ = std::move(other.fd_);
    target_ = std::move(other.target_);
    mode_ = other.mode_;
    sink_ = FdSink(fd_.get(), fd_.name());
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

// Unlinks the temporary by the path kept as the Fd's name. A committed or already discarded file
// has no valid fd and is left alone.
void AtomicFile::discard() {
  if (!fd_.valid()) return;
  ::unlink(fd_.name().c_str());
  fd_ = platform::Fd();
}

Result<AtomicFile> AtomicFile::Create(const std::string& target, mode_t mode) {
  const auto slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary sits in the target's directory, so the rename in Commit stays within one file
  // system; "dir/x.toml" gives "dir/.x.toml.tmp-XXXXXX", with the X's replaced by mkostemp.
  std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return fail(ErrnoError("open", tmpl));
  return AtomicFile(platform::Fd(fd, std::string(buf.data())), target, mode);
}

Status AtomicFile::Commit() {
  if (!fd_.valid()) return fail("write " + target_ + ": file already committed or discarded");
  const std::string tmp = fd_.name();
  auto failed = [&](Error e) {
    discard();
    return fail(std::move(e));
  };
  // mkostemp creates the file with mode 0600, so the requested mode is set here. fsync puts the
  // data on disk before the rename makes it visible under the target name.
  if (::fchmod(fd_.get(), mode_) != 0 || ::fsync(fd_.get()) != 0) {
    return failed(ErrnoError("write", tmp));
  }
  // Once closed, the Fd is no longer valid and discard would not remove the temporary, so these
  // failure paths unlink it directly.
  if (auto closed = fd_.Close(); !closed) {
    ::unlink(tmp.c_str());
    return fail(closed.error());
  }
  if (::rename(tmp.c_str(), target_.c_str()) != 0) {
    Error e = ErrnoError("rename", tmp);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return {};
}

// Commits under a different target from the one given to Create.
Status AtomicFile::CommitAs(std::string target) {
  target_ = std::move(target);
  return Commit();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto file = AtomicFile::Create(path, mode);
  if (!file) return fail(file.error());
  // On a failed write, the AtomicFile's destructor removes the temporary.
  if (auto w = file->Write(data); !w) return w;
  return file->Commit();
}

// Writes in place after truncating, so a failure can leave the file partly written. The descriptor
// is closed even after a failed write, and the write error is reported ahead of the close error.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = platform::Fd::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fail(fd.error());
  auto written = fd->WriteAll(data);
  auto closed = fd->Close();
  if (!written) return written;
  return closed;
}

}  // namespace wyrl::common
