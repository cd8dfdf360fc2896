/*
 * Stores logins as JSON files in the configuration directory: one default file and one per
 * profile. Each public call first resolves its path, with profile names checked by profilePath,
 * and then loads, writes, removes, locks or reserves that file. Plain saves go through writeTo.
 * The Locked variants and the With...Lock calls hold a flock on a separate "<path>.lock" file
 * while they run. ReservedWrite takes the disk space for a write up front, in a temporary file
 * beside the target, and puts it in place only in Commit.
 */
#include "internal/credentials/credentials.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::credentials {
namespace {

constexpr const char* kDefaultFile = "credentials.json";

// Returns the directory part of a path, or "." for a bare file name; "/a/b.json" gives "/a".
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A missing file becomes the caller's notFound error, so Load and LoadProfile can each say how to
// log in. Any other read error passes through unchanged.
Result<Credentials> loadFrom(const std::string& path, const Error& notFound) {
  auto text = common::ReadFile(path);
  if (!text) {
    if (is(text.error(), common::kFileNotFound)) return fail(notFound);
    return fail(text.error());
  }
  return Decode(*text);
}

// The directory is created with mode 0700 and the file with 0600, because it holds tokens.
Status writeTo(const std::string& path, const Credentials& c) {
  if (auto r = common::MkdirAll(dirOf(path), 0700); !r) return r;
  return common::WriteFileAtomic(path, Encode(c), 0600);
}

// Takes an exclusive flock, waiting until `deadline` at most. flock has no
// timed form, so a bounded wait polls the non-blocking one.
Status lockUntil(const platform::Fd& fd, const std::string& lockPath, LockDeadline deadline) {
  if (deadline == kWaitForever) return platform::LockExclusive(fd);
  // Polls with waits of 5, 10, 20, 40 and 80 ms, then 100 ms each time. Each wait is cut to the
  // time left before the deadline.
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return {};
    // EINTR only means a signal interrupted the attempt, so it is retried like a busy lock. Any
    // other error ends the wait.
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(common::ErrnoError("lock", lockPath));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(Error(ErrLockTimeout));
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// Holds an exclusive flock on <path>.lock while the action runs.
Status withLock(const std::string& path, const Action& action, LockDeadline deadline) {
  if (auto r = common::MkdirAll(dirOf(path), 0700); !r) return r;
  // The lock is taken on a file of its own. Commit replaces the target by rename, and a lock held
  // on the target itself would stay with the replaced file.
  const std::string lockPath = path + ".lock";
  auto lock = platform::Fd::Open(lockPath, O_RDWR | O_CREAT, 0600);
  if (!lock) return fail(lock.error());
  if (auto st = lockUntil(*lock, lockPath, deadline); !st) return st;
  // Closing the descriptor (when `lock` goes away) releases the lock.
  return action();
}

// Carries the ErrProfileNotAuthenticated tag so callers can test for it, while the message names
// the profile and the command to run.
Error profileNotFound(const std::string& profile) {
  return Error("not authenticated for profile " + common::Quote(profile) +
                   " \xe2\x80\x94 run 'wyrl auth-dev --profile " + profile + "'",
               ErrProfileNotAuthenticated);
}

// The profile's file in the configuration directory. The name comes from
// the command line or settings.toml and is inserted into a file name, so a
// path separator (or a NUL) in it is refused rather than followed.
Result<std::string> profilePath(const std::string& profile) {
  // The two-character view is needed here. Searching a plain "/\0" literal would look only for the
  // slash, because the NUL ends the string.
  if (profile.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return fail("invalid profile name " + common::Quote(profile));
  }
  return resolvePath(profileFileName(profile));
}

Status removeFile(const std::string& path) {
  // An absent file counts as removed, so deleting twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(common::ErrnoError("remove", path));
  }
  return {};
}

}  // namespace

bool Credentials::ExpiresInLessThan(std::chrono::seconds d) const {
  // With ExpiresAt 1000, now 900 and d of 100 seconds, 1000 >= 1000 holds and the result is true.
  // An expiry already past gives true for any d of zero or more.
  return common::NowUnix() + d.count() >= ExpiresAt;
}

std::string Encode(const Credentials& c) {
  // An ordered object keeps members in insertion order, and that order fixes the file's layout.
  json::Value v = json::Value::OrderedObject();
  v.set("access_token", json::Value::String(c.AccessToken));
  v.set("refresh_token", json::Value::String(c.RefreshToken));
  v.set("expires_at", json::Value::Int(c.ExpiresAt));
  v.set("email", json::Value::String(c.Email));
  v.set("org_id", json::Value::String(c.OrgID));
  v.set("org_name", json::Value::String(c.OrgName));
  v.set("clerk_domain", json::Value::String(c.ClerkDomain));
  v.set("oauth_client_id", json::Value::String(c.OAuthClientID));
  return json::Encode(v, {.indent = "  "});
}

Result<Credentials> Decode(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return fail(doc.error());
  Credentials c;
  json::RecordDecoder d(*doc, "Credentials");
  d.field("access_token", c.AccessToken)
      .field("refresh_token", c.RefreshToken)
      .field("expires_at", c.ExpiresAt)
      .field("email", c.Email)
      .field("org_id", c.OrgID)
      .field("org_name", c.OrgName)
      .field("clerk_domain", c.ClerkDomain)
      .field("oauth_client_id", c.OAuthClientID);
  // The decoder collects any type errors across the whole chain, and they are checked once, after
  // every field has been read.
  if (auto st = d.status(); !st) return fail(st.error());
  return c;
}

Result<std::string> resolvePath(const std::string& fileName) {
  auto dir = settings::ConfigDir();
  if (!dir) return fail(dir.error());
  return platform::JoinPath(*dir, fileName);
}

std::string profileFileName(const std::string& profile) {
  return "credentials-" + profile + ".json";
}

Result<Credentials> Load() {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  return loadFrom(*path, Error(ErrNotAuthenticated));
}

Result<Credentials> LoadProfile(const std::string& profile) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return loadFrom(*path, profileNotFound(profile));
}

Status Save(const Credentials& c) {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  return writeTo(*path, c);
}

Status SaveProfile(const std::string& profile, const Credentials& c) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return writeTo(*path, c);
}

Status SaveLocked(const Credentials& c) {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  // Waits for the lock with no deadline.
  return withLock(
      *path, [&] { return writeTo(*path, c); }, kWaitForever);
}

Status SaveProfileLocked(const std::string& profile, const Credentials& c) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return withLock(
      *path, [&] { return writeTo(*path, c); }, kWaitForever);
}

Status Delete() {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  return removeFile(*path);
}

Status DeleteProfile(const std::string& profile) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return removeFile(*path);
}

Status WithDefaultLock(const Action& action, LockDeadline deadline) {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  return withLock(*path, action, deadline);
}

Status WithProfileLock(const std::string& profile, const Action& action, LockDeadline deadline) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return withLock(*path, action, deadline);
}

ReservedWrite::ReservedWrite(platform::Fd fd, std::string tmp, std::string target)
    : fd_(std::move(fd)), tmp_(std::move(tmp)), target_(std::move(target)) {}

ReservedWrite::ReservedWrite(ReservedWrite&& other) noexcept = default;

// The object's own temporary file is discarded first; otherwise it would be left on disk once the
// other object's members replace these.
ReservedWrite& ReservedWrite::operator=(ReservedWrite&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    tmp_ = std::move(other.tmp_);
    target_ = std::move(other.target_);
  }
  return *this;
}

ReservedWrite::~ReservedWrite() { discard(); }

// After the first call fd_ is invalid, so later calls do nothing.
void ReservedWrite::discard() {
  if (!fd_.valid()) return;
  fd_ = platform::Fd();
  ::unlink(tmp_.c_str());
}

Result<ReservedWrite> reserveAt(const std::string& target) {
  if (auto r = common::MkdirAll(dirOf(target), 0700); !r) return fail(r.error());
  const auto slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary file sits in the target's directory, so the final rename stays within one file
  // system. Its dot prefix and random suffix keep it apart from the target.
  std::string tmpl = dirOf(target) + "/." + base + ".tmp-XXXXXX";
  // mkostemp rewrites the X's in place, so it needs a writable, NUL-terminated copy. The chosen
  // name is read back into tmp afterwards.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return fail(common::ErrnoError("open", tmpl));
  std::string tmp(buf.data());
  ReservedWrite w(platform::Fd(fd, tmp), tmp, target);
  // posix_fallocate reports through its result, not errno.
  if (int rc = ::posix_fallocate(w.fd_.get(), 0, ReservedWrite::kReservedBytes); rc != 0) {
    errno = rc;
    // On this return w is destroyed, and its destructor removes the temporary file.
    return fail(common::ErrnoError("reserve space in", w.tmp_));
  }
  return w;
}

Status ReservedWrite::Commit(const Credentials& c) {
  if (!fd_.valid()) return fail("write " + target_ + ": file already committed or discarded");
  const std::string text = Encode(c);
  auto failed = [&](const char* op) {
    Error e = common::ErrnoError(op, tmp_);
    discard();
    return fail(std::move(e));
  };
  // pwrite at explicit offsets from 0 resumes at the right place after a short write. A zero count
  // is treated as a failure, so the loop cannot spin.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n =
        ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write");
    done += static_cast<size_t>(n);
  }
  // The file was given 64 KiB up front, so it is cut back to the length of the text.
  if (::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0) return failed("truncate");
  // The data is flushed before the rename, so it reaches the disk before it takes the target's
  // name.
  if (::fchmod(fd_.get(), 0600) != 0 || ::fsync(fd_.get()) != 0) return failed("write");
  // A failed close removes the temporary file here and returns the close error.
  if (auto closed = fd_.Close(); !closed) {
    ::unlink(tmp_.c_str());
    return closed;
  }
  // A failed rename leaves the stored file as it was and removes the temporary file.
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    Error e = common::ErrnoError("rename", tmp_);
    ::unlink(tmp_.c_str());
    return fail(std::move(e));
  }
  return {};
}

Result<ReservedWrite> Reserve() {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  return reserveAt(*path);
}

Result<ReservedWrite> ReserveProfile(const std::string& profile) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return reserveAt(*path);
}

}  // namespace wyrl::credentials
