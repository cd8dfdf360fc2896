// Run steps of the login commands: `auth`, `auth status`, `auth logout` and
// the staff-only `auth-dev` family for named dev profiles.
#pragma once

#include <cstdint>
#include <string>

#include "internal/auth/login.hpp"
#include "internal/errors/errors.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::cmd {

// `wyrl auth [--force]`.
Status RunAuth(bool force);
// `wyrl auth logout`.
Status RunAuthLogout();
// `wyrl auth status`.
Status RunAuthStatus();

// `wyrl auth-dev --profile p [--force]`.
Status RunAuthDev(const std::string& profile, bool force);
// `wyrl auth-dev status --profile p`.
Status RunAuthDevStatus(const std::string& profile);
// `wyrl auth-dev logout --profile p`.
Status RunAuthDevLogout(const std::string& profile);

// The service every command talks to: the build's override when set, else
// the settings' api.url ("" when the settings cannot be loaded).
std::string ServiceURL(const settings::Settings& s);

// What the service makes of the stored login, asked within a few seconds
// (Unknown when it cannot be asked); a refused token is refreshed once.
auth::LoginCheck CheckStoredLogin(const std::string& serviceURL, const std::string& accessToken);

// An expiry as the status lines show it: local time "YYYY-MM-DD HH:MM" and
// the time-zone abbreviation.
std::string FormatExpiry(int64_t unixSeconds);

}  // namespace wyrl::cmd
