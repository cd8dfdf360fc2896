// Small service calls shared by several commands: the service URL of the
// dashboard and stats-mode requests, the account's stats mode and its data
// conflict, the web app's address, and the raw-logs migration's status and
// completion.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/types/config.hpp"

namespace wyrl::pipeline {

// The docker-compose override when set, else api.url (defaulted).
Result<std::string> resolveDashboardAPIURL();

// GETs the account's stats mode (true = stats) and caches it in state.json.
Result<bool> fetchStatsMode();

// PUTs the mode (true = stats) and returns the mode the service confirmed,
// which is cached in state.json.
Result<bool> updateStatsMode(bool stats);

// Whether the account's stored data conflicts with its mode.
struct IngestDataConflict {
  bool Conflict = false;
  bool IngestMode = false;
  std::string ConflictingSource;
  std::string RecommendedAction;
  std::string Message;
};
Result<IngestDataConflict> fetchIngestDataConflict();

// The web app's address, as the service names it (no login needed).
Result<std::string> fetchFrontendURL(const std::string& apiURL);

// What the one-time raw-logs migration still has to send.
struct RawLogStatus {
  bool Done = false;
  // The sessions the service lacks, by agent name.
  std::map<std::string, std::vector<std::string>, std::less<>> Missing;
  // The agents whose data the service asks for whole.
  std::set<std::string, std::less<>> HasData;
};
Result<RawLogStatus> fetchRawLogStatus(const std::string& baseURL, const std::string& token);
// Tells the service the migration is complete ({"cli_version", "hostname"}).
Status finalizeRawLogsMigration(const std::string& baseURL, const std::string& token,
                                const std::string& cliVersion, const std::string& hostname);

// The URL with trailing "/" removed.
std::string trimTrailingSlash(std::string url);

}  // namespace wyrl::pipeline
