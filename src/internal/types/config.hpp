// The resolved run-time configuration every uploading command passes down.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace wyrl::types {

// A staff dev profile's additional upload endpoint.
struct ExtraEndpoint {
  std::string URL;
  std::string BearerToken;
  std::string Profile;
};

struct Config {
  std::string PrimaryURL;
  std::string BearerToken;
  int64_t MaxStateEntries = 10000;
  std::vector<std::string> ClaudeSessionDirs;
  std::string CodexSessionDir;
  std::string CursorConfigDir;
  std::string CursorDBPath;
  std::string CursorProjectsDir;
  std::string CursorChatsDir;
  std::vector<ExtraEndpoint> ExtraEndpoints;
  std::string Hostname;
  std::string CLIVersion;
  std::vector<std::string> DirectoryAllowlist;
  std::vector<std::string> DirectoryDenylist;
  // The time by which this run's network work must be over: a hook
  // process's limit, below the time its agent allows it; max() = none.
  // Every HTTP exchange already ends by it (the process deadline of
  // httpclient); loops over many uploads can check it so as to start no
  // upload that cannot finish.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
};

}  // namespace wyrl::types
