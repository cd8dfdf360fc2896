// Small service calls shared by several commands: the service URL of the
// dashboard and stats-mode requests, and the account's stats mode.
#pragma once

#include <string>

#include "internal/errors/errors.hpp"

namespace wyrl::pipeline {

// The docker-compose override when set, else api.url (defaulted).
Result<std::string> resolveDashboardAPIURL();

// GETs the account's stats mode (true = stats) and caches it in state.json.
Result<bool> fetchStatsMode();

// The URL with trailing "/" removed.
std::string trimTrailingSlash(std::string url);

}  // namespace wyrl::pipeline
