// settings.toml: the user's optional settings, and the example file that
// documents them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::settings {

// LoadFrom's error when the file does not exist.
inline constexpr Sentinel kSettingsNotFound{"settings file not found"};

struct DevEndpoint {
  std::string Name;
  std::string URL;
};

// A TOML string or an array of strings; a string becomes one element.
using StringOrStringSlice = std::vector<std::string>;

struct Settings {
  struct {
    std::string URL;
  } API;
  struct {
    int64_t MaxStateEntries = 0;
    struct {
      StringOrStringSlice SessionDir;
    } Claude;
    struct {
      std::string SessionDir;
    } Codex;
    struct {
      std::string DBPath;
    } Cursor;
  } Collector;
  struct {
    std::optional<bool> AutoUpdate;
  } Updater;
  struct {
    std::optional<bool> MonitoringWarning;
  } Session;
  struct {
    std::vector<DevEndpoint> ExtraEndpoints;
  } Dev;
  struct {
    std::vector<std::string> Allowlist;
    std::vector<std::string> Denylist;
  } Directories;

  // Absent or true.
  bool AutoUpdateEnabled() const { return !Updater.AutoUpdate.has_value() || *Updater.AutoUpdate; }
  bool MonitoringWarningEnabled() const {
    return !Session.MonitoringWarning.has_value() || *Session.MonitoringWarning;
  }
};

// $WYRL_WYRLHAVEN_DIR when set, else <user config dir>/wyrlhaven.
Result<std::string> ConfigDir();

// settings.toml in ConfigDir; a missing file gives defaults and no error.
Result<Settings> Load();

// Decodes the file at path. A missing file is kSettingsNotFound; syntax and
// type errors are returned as the TOML reader reports them. An empty api.url
// is replaced by the default service URL.
Result<Settings> LoadFrom(const std::string& path);

// Decodes TOML text (path is only used in messages).
Result<Settings> Parse(std::string_view text, const std::string& path);

// The example settings text for the given generation time, version and URL.
std::string ExampleSettingsText(const std::string& generatedAt, const std::string& version,
                                const std::string& apiURL);

// Writes settings.example.toml for the version; every error is ignored.
void RegenerateExampleSettings(const std::string& version);

// The service URL the example file shows: the default, or the loopback HTTPS
// URL when no default is built in.
std::string ExampleAPIURL();

}  // namespace wyrl::settings
