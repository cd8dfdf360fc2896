/*
 * Loads the TOML settings file into a Settings value and writes a commented example of it. Parse
 * runs the TOML reader and then decode, which visits each known table in turn. An absent table or
 * key leaves the Settings default, while a value of the wrong type stops decoding with an error
 * naming its dotted key. Load finds the file in ConfigDir and turns a missing file into defaults,
 * and both Load and Parse fill in the build's API URL when none is set. RegenerateExampleSettings
 * rewrites settings.example.toml in the same directory from ExampleSettingsText.
 */
#include "internal/settings/settings.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/common/buildinfo.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/platform/platform.hpp"
#include "internal/tomlread/tomlread.hpp"

namespace wyrl::settings {
namespace {

Error mismatch(const std::string& key, const toml::node& n, const char* want) {
  return tomlread::Mismatch(key, n, want);
}


// An absent key leaves out unchanged, so an unset option stays nullopt and the caller's default
// applies.
Status getBool(const toml::table& t, const char* key, const std::string& full,
               std::optional<bool>& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_boolean()) return fail(mismatch(full, *n, "bool"));
  out = n->as_boolean()->get();
  return {};
}

// Elements are appended to out, and the first non-string element fails the whole key, with the
// elements before it already appended.
Status getStringList(const toml::table& t, const char* key, const std::string& full,
                     std::vector<std::string>& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_array()) return fail(mismatch(full, *n, "[]string"));
  for (const auto& el : *n->as_array()) {
    if (!el.is_string()) return fail(mismatch(full, el, "string"));
    out.push_back(el.as_string()->get());
  }
  return {};
}

// A single string becomes a one-entry list, so "/a" and ["/a"] decode alike; an array is built
// aside and assigned only when every entry is a string.
Status decodeSessionDir(const toml::table& t, StringOrStringSlice& out) {
  const toml::node* n = t.get("session_dir");
  if (n == nullptr) return {};
  if (n->is_string()) {
    out = {n->as_string()->get()};
    return {};
  }
  if (n->is_array()) {
    StringOrStringSlice vals;
    for (const auto& el : *n->as_array()) {
      if (!el.is_string()) return fail("session_dir: all entries must be strings");
      vals.push_back(el.as_string()->get());
    }
    out = std::move(vals);
    return {};
  }
  return fail("session_dir must be a string or array of strings");
}

Status decode(const toml::table& root, Settings& s) {
// Returns from decode with the error of any failing Result or Status expression.
#define TRY(expr)                 \
  do {                            \
    if (auto r_ = (expr); !r_) {  \
      return fail(r_.error());    \
    }                             \
  } while (0)
// Declares var##_r and the table pointer var; the code treats a null pointer as no such table and
// skips that section.
#define TRY_TABLE(var, parent, key, full)                        \
  auto var##_r = tomlread::ReadTable(parent, key, full, "table"); \
  if (!var##_r) return fail(var##_r.error());                    \
  const toml::table* var = *var##_r

  TRY_TABLE(api, root, "api", "api");
  if (api != nullptr) TRY(tomlread::ReadString(*api, "url", "api.url", s.API.URL));

  TRY_TABLE(collector, root, "collector", "collector");
  if (collector != nullptr) {
    // Must be a TOML integer; a float or a string is a type error naming
    // collector.max_state_entries.
    if (const toml::node* n = collector->get("max_state_entries"); n != nullptr) {
      if (!n->is_integer()) return fail(mismatch("collector.max_state_entries", *n, "int"));
      s.Collector.MaxStateEntries = n->as_integer()->get();
    }
    TRY_TABLE(claude, *collector, "claude", "collector.claude");
    if (claude != nullptr) TRY(decodeSessionDir(*claude, s.Collector.Claude.SessionDir));
    TRY_TABLE(codex, *collector, "codex", "collector.codex");
    if (codex != nullptr) {
      TRY(tomlread::ReadString(*codex, "session_dir", "collector.codex.session_dir",
                    s.Collector.Codex.SessionDir));
    }
    TRY_TABLE(cursor, *collector, "cursor", "collector.cursor");
    if (cursor != nullptr) {
      TRY(tomlread::ReadString(*cursor, "db_path", "collector.cursor.db_path", s.Collector.Cursor.DBPath));
    }
  }

  TRY_TABLE(updater, root, "updater", "updater");
  if (updater != nullptr) {
    TRY(getBool(*updater, "auto_update", "updater.auto_update", s.Updater.AutoUpdate));
  }
  TRY_TABLE(session, root, "session", "session");
  if (session != nullptr) {
    TRY(getBool(*session, "monitoring_warning", "session.monitoring_warning",
                s.Session.MonitoringWarning));
  }

  TRY_TABLE(dev, root, "dev", "dev");
  if (dev != nullptr) {
    // Each element must be a table; errors name the key but not the element's position.
    if (const toml::node* n = dev->get("extra_endpoints"); n != nullptr) {
      if (!n->is_array()) return fail(mismatch("dev.extra_endpoints", *n, "[]DevEndpoint"));
      for (const auto& el : *n->as_array()) {
        if (!el.is_table()) return fail(mismatch("dev.extra_endpoints", el, "DevEndpoint"));
        DevEndpoint ep;
        TRY(tomlread::ReadString(*el.as_table(), "name", "dev.extra_endpoints.name", ep.Name));
        TRY(tomlread::ReadString(*el.as_table(), "url", "dev.extra_endpoints.url", ep.URL));
        // Endpoints are appended in file order.
        s.Dev.ExtraEndpoints.push_back(std::move(ep));
      }
    }
  }

  TRY_TABLE(dirs, root, "directories", "directories");
  if (dirs != nullptr) {
    TRY(getStringList(*dirs, "allowlist", "directories.allowlist", s.Directories.Allowlist));
    TRY(getStringList(*dirs, "denylist", "directories.denylist", s.Directories.Denylist));
  }
#undef TRY_TABLE
#undef TRY
  return {};
}

}  // namespace

Result<std::string> ConfigDir() {
  // A non-empty WYRL_WYRLHAVEN_DIR is used as the directory itself, without appending "wyrlhaven".
  if (auto d = platform::GetenvOr("WYRL_WYRLHAVEN_DIR"); !d.empty()) return d;
  auto base = platform::UserConfigDir();
  if (!base) return fail(base.error());
  return platform::JoinPath(*base, "wyrlhaven");
}

Result<Settings> Parse(std::string_view text, const std::string& path) {
  auto root = tomlread::Parse(text, path);
  if (!root) {
    return fail("toml: line " + std::to_string(root.error().line) + ": " + root.error().description);
  }
  Settings s;
  if (auto r = decode(*root, s); !r) return fail(r.error());
  // Applied after decoding, so an explicit url = "" also falls back to the build's default.
  if (s.API.URL.empty()) s.API.URL = buildinfo::DefaultAPIURL();
  return s;
}

Result<Settings> LoadFrom(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) {
    // A missing file becomes kSettingsNotFound so that Load can tell it apart from a read or parse
    // error.
    if (is(text.error(), common::kFileNotFound)) return fail(kSettingsNotFound);
    return fail(text.error());
  }
  return Parse(*text, path);
}

Result<Settings> Load() {
  auto dir = ConfigDir();
  if (!dir) return fail(dir.error());
  auto s = LoadFrom(platform::JoinPath(*dir, "settings.toml"));
  // Only a missing file yields defaults; a malformed file is returned as an error.
  if (!s && is(s.error(), kSettingsNotFound)) {
    Settings def;
    def.API.URL = buildinfo::DefaultAPIURL();
    return def;
  }
  return s;
}

std::string ExampleAPIURL() {
  const auto& def = buildinfo::DefaultAPIURL();
  // Falls back to a localhost address when the build embeds no default, so the example always
  // shows a URL.
  return def.empty() ? std::string("https://localhost:4000") : def;
}

std::string ExampleSettingsText(const std::string& generatedAt, const std::string& version,
                                const std::string& apiURL) {
  // The url line is written commented out, so the example does not pin the API URL;
  // max_state_entries is its only active setting.
  std::string t;
  t += "# Wyrlhaven wyrl settings\n";
  t += "# Generated: " + generatedAt + "  (wyrl " + version + ")\n";
  t += "\n";
  t += "[api]\n";
  t += "# API endpoint \u2014 only set this if you are self-hosting or using a custom deployment\n";
  t += "# url = \"" + apiURL + "\"\n";
  t += "\n";
  t += "[collector]\n";
  t += "# Maximum number of entries kept in the processed-files state cache\n";
  t += "max_state_entries = 1000\n";
  t += "\n";
  t += "[collector.claude]\n";
  t += "# Override Claude Code session directory (default: ~/.claude/projects)\n";
  t += "# Single path:  session_dir = \"/custom/path\"\n";
  t += "# Multiple:     session_dir = [\"/path/one\", \"/path/two\"]\n";
  t += "\n";
  t += "[collector.codex]\n";
  t += "# Override Codex session directory (default: ~/.codex/sessions)\n";
  t += "# session_dir = \"/custom/path\"\n";
  t += "\n";
  t += "[collector.cursor]\n";
  t += "# Override Cursor SQLite database path (default: "
       "~/.config/Cursor/User/globalStorage/state.vscdb)\n";
  t += "# db_path = \"/custom/path/to/state.vscdb\"\n";
  t += "\n";
  t += "[updater]\n";
  t += "# Set to false to disable automatic updates (default: true)\n";
  t += "# auto_update = true\n";
  t += "\n";
  t += "[session]\n";
  t += "# Show a \"Wyrlhaven is monitoring this session\" warning at session start (default: "
       "true)\n";
  t += "# monitoring_warning = true\n";
  t += "\n";
  t += "[directories]\n";
  t += "# Use absolute paths, or paths starting with \"~\" / \"~/\" (expanded to your home\n";
  t += "# directory). Relative paths and \"~user/\" forms are ignored.\n";
  t += "#\n";
  t += "# When allowlist is set, wyrl only processes sessions whose working directory\n";
  t += "# is one of these paths or a subdirectory thereof. When empty or omitted\n";
  t += "# (default), all sessions are processed unless denied below.\n";
  t += "# allowlist = [\n";
  t += "#   \"/home/you/projects/work-app\",\n";
  t += "#   \"/home/you/projects/other-repo\",\n";
  t += "# ]\n";
  t += "#\n";
  t += "# When denylist is set, wyrl skips sessions whose working directory is one of\n";
  t += "# these paths or a subdirectory thereof. Denylist takes precedence over\n";
  t += "# allowlist if both match.\n";
  t += "# denylist = [\n";
  t += "#   \"/home/you/projects/work-app/private\",\n";
  t += "# ]\n";
  return t;
}

void RegenerateExampleSettings(const std::string& version) {
  auto dir = ConfigDir();
  if (!dir) return;
  if (!common::MkdirAll(*dir, 0700)) return;
  // A failure to resolve or create the directory, or to write the file, is ignored. The file is
  // rewritten on every call with a fresh UTC timestamp.
  auto text = ExampleSettingsText(common::NowUTC("%Y-%m-%dT%H:%M:%SZ"), version, ExampleAPIURL());
  (void)common::WriteFileAtomic(platform::JoinPath(*dir, "settings.example.toml"), text, 0600);
}

}  // namespace wyrl::settings
