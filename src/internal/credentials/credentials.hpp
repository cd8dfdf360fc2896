// The stored login: OAuth tokens, their expiry, who logged in and the
// identity-provider settings needed to refresh them. One default file and
// one file per staff dev profile, in the configuration directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/platform/fd.hpp"

namespace wyrl::credentials {

// The credentials file's lock stayed held by another process until the
// caller's deadline.
inline constexpr Sentinel ErrLockTimeout{"credentials are locked by another wyrl process"};
// No default login is stored.
inline constexpr Sentinel ErrNotAuthenticated{
    "not authenticated \xe2\x80\x94 run 'wyrl auth' to log in"};
// No login is stored for a dev profile (the message names the profile).
inline constexpr Sentinel ErrProfileNotAuthenticated{"not authenticated for profile"};

struct Credentials {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;
  std::string Email;
  std::string OrgID;
  std::string OrgName;
  std::string ClerkDomain;
  std::string OAuthClientID;

  // True when now + d (whole seconds) is at or after ExpiresAt.
  bool ExpiresInLessThan(std::chrono::seconds d) const;
};

// The file's JSON text: members in declared order, two-space indentation,
// no trailing newline.
std::string Encode(const Credentials& c);
Result<Credentials> Decode(std::string_view text);

Result<Credentials> Load();
Result<Credentials> LoadProfile(const std::string& profile);
Status Save(const Credentials& c);
Status SaveProfile(const std::string& profile, const Credentials& c);
Status SaveLocked(const Credentials& c);
Status SaveProfileLocked(const std::string& profile, const Credentials& c);
Status Delete();
Status DeleteProfile(const std::string& profile);

using LockDeadline = std::chrono::steady_clock::time_point;
inline constexpr LockDeadline kWaitForever = LockDeadline::max();

using Action = std::function<Status()>;
// Runs the action holding an exclusive cross-process lock for that file, so
// two processes never refresh (and spend) the same refresh token. When the
// lock is still held by another process at `deadline`, the action does not
// run and the result is ErrLockTimeout.
Status WithDefaultLock(const Action& action, LockDeadline deadline = kWaitForever);
Status WithProfileLock(const std::string& profile, const Action& action,
                       LockDeadline deadline = kWaitForever);

// A credentials write whose disk space is taken before the caller does
// anything it cannot undo. A token refresh spends the stored refresh token
// at the identity provider; if its answer then could not be written (a full
// disk, a file size limit) the login would be lost. So the temporary file
// beside the target is created and given room for any credentials file
// first, and a failure there happens while the old token is still good.
// Dropped without Commit(), the temporary file is removed and the stored
// file is untouched.
class ReservedWrite {
 public:
  // Bytes set aside; a credentials file is well under a kilobyte.
  static constexpr off_t kReservedBytes = 64 * 1024;

  ReservedWrite(ReservedWrite&& other) noexcept;
  ReservedWrite& operator=(ReservedWrite&& other) noexcept;
  ReservedWrite(const ReservedWrite&) = delete;
  ReservedWrite& operator=(const ReservedWrite&) = delete;
  ~ReservedWrite();

  const std::string& target() const { return target_; }
  // Writes the record into the reserved space, trims the file to it,
  // flushes, sets mode 0600 and renames over the target.
  Status Commit(const Credentials& c);

 private:
  friend Result<ReservedWrite> reserveAt(const std::string& target);
  ReservedWrite(platform::Fd fd, std::string tmp, std::string target);
  void discard();
  platform::Fd fd_;
  std::string tmp_;
  std::string target_;
};

Result<ReservedWrite> Reserve();
Result<ReservedWrite> ReserveProfile(const std::string& profile);
Result<ReservedWrite> reserveAt(const std::string& target);

// <config dir>/<file name>.
Result<std::string> resolvePath(const std::string& fileName);
std::string profileFileName(const std::string& profile);

}  // namespace wyrl::credentials
