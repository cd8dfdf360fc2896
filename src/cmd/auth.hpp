// Run steps of the login commands: `auth`, `auth status`, `auth logout` and
// the staff-only `auth-dev` family for named dev profiles.
#pragma once

#include <cstdint>
#include <string>

#include "internal/errors/errors.hpp"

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

// An expiry as the status lines show it: local time "YYYY-MM-DD HH:MM" and
// the time-zone abbreviation.
std::string FormatExpiry(int64_t unixSeconds);

}  // namespace wyrl::cmd
