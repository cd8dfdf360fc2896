// state.json in the configuration directory: install time, last update
// check, cached stats mode and the project-hash salt. Each setter is load,
// change one field, save, under an exclusive lock on state.json.lock beside
// it, so concurrent processes never lose each other's changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "internal/errors/errors.hpp"

namespace wyrl::state {

struct ProviderState {
  int64_t LastSyncedAt = 0;
  std::map<std::string, int64_t> LastSyncedAtByDir;
};

struct State {
  int64_t InstalledAt = 0;
  int64_t UpdateCheckedAt = 0;
  // The newest release found by the last successful release lookup ("" when
  // there was none for this platform) and when that lookup ran; the version
  // output reads it instead of asking on every run.
  std::string LatestVersion;
  int64_t LatestCheckedAt = 0;
  std::map<std::string, ProviderState> Providers;
  std::optional<bool> StatsMode;  // "ingest_mode"
  std::string ProjectHashSalt;
};

// Path of state.json.
Result<std::string> Path();

// A missing file is the zero State; a read error or invalid JSON is an error.
Result<State> Load();
Status Save(const State& s);

// The JSON text Save writes (two-space indentation, zero fields omitted).
std::string Encode(const State& s);
Result<State> Decode(std::string_view text);

Status SetUpdateCheckedAt(int64_t unixSeconds);
Status SetLatestRelease(const std::string& version, int64_t unixSeconds);
Status SetStatsMode(bool stats);
// (value, known); unknown when loading fails or the mode was never recorded.
std::pair<bool, bool> StatsModeCached();
// The stored salt, made (16 random bytes as hex) and saved on first need,
// once per installation even when processes ask at the same time; "" when
// it cannot be loaded, locked or saved.
std::string ProjectHashSalt();
Status EnsureInstalledAt();

}  // namespace wyrl::state
