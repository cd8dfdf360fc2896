// The stored login: OAuth tokens, their expiry, who logged in and the
// identity-provider settings needed to refresh them. One default file and
// one file per staff dev profile, in the configuration directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/errors/errors.hpp"

namespace wyrl::credentials {

// No default login is stored.
inline constexpr Sentinel ErrNotAuthenticated{"not authenticated \xe2\x80\x94 run 'wyrl auth' to log in"};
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

using Action = std::function<Status()>;
// Runs the action holding an exclusive cross-process lock for that file, so
// two processes never refresh (and spend) the same refresh token.
Status WithDefaultLock(const Action& action);
Status WithProfileLock(const std::string& profile, const Action& action);

// <config dir>/<file name>.
Result<std::string> resolvePath(const std::string& fileName);
std::string profileFileName(const std::string& profile);

}  // namespace wyrl::credentials
