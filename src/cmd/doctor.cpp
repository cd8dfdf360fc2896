// `wyrl config doctor`: checks the installation and its connection to the
// service, one finding per line. It changes nothing, except that the login
// check may refresh a token that is about to expire.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "agents/registry.hpp"
#include "cmd/auth.hpp"
#include "cmd/commands.hpp"
#include "cmd/setup_hooks.hpp"
#include "internal/auth/auth.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/common/strutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/json/json.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"
#include "internal/state/state.hpp"

namespace wyrl::cmd {
namespace {

using Providers = std::vector<std::unique_ptr<hooks::Provider>>;

// Everything the checks share: the settings (empty when loading failed),
// the load error, the home directory for shortening paths, the agents.
struct Context {
  // Left default-constructed when loading failed, so later checks see default values.
  settings::Settings settings;
  // Set only when settings::Load failed; checkSettingsFile reports it.
  std::optional<Error> loadError;
  // Empty when the home directory can't be resolved; t then returns paths unchanged.
  std::string home;
  Providers providers;
  // Findings in the order the checks run, which is also the order RunDoctor prints them.
  std::vector<diagItem> items;

  std::string t(const std::string& path) const { return tildify(path, home); }
  void add(diagSeverity s, std::string message, std::string hint = {}) {
    items.push_back({s, std::move(message), std::move(hint)});
  }
};

// Must get errno as the failed call left it, before any other call can change it.
std::string errnoText(int err) { return std::strerror(err); }

// A missing directory points the user at wyrl init; any other stat failure reports the system's
// error text.
void checkWyrlhavenDir(Context& c) {
  auto dir = settings::ConfigDir();
  if (!dir) {
    c.add(diagErr, "cannot resolve config directory: " + dir.error().message());
    return;
  }
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      c.add(diagErr, "config directory not found (" + c.t(*dir) + ")", "run: wyrl init");
    } else {
      c.add(diagErr, "cannot stat config directory (" + c.t(*dir) + "): " + errnoText(errno),
            "check permissions");
    }
    return;
  }
  c.add(diagOK, "config directory found (" + c.t(*dir) + ")");
}

// A missing settings.toml is fine, and any load error is then ignored. Otherwise a load error is
// reported, including after a stat failure other than ENOENT.
void checkSettingsFile(Context& c) {
  auto dir = settings::ConfigDir();
  if (!dir) {
    c.add(diagErr, "cannot resolve config directory: " + dir.error().message());
    return;
  }
  const std::string path = platform::JoinPath(*dir, "settings.toml");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    c.add(diagOK, "settings.toml not present (using defaults) (" + c.t(path) + ")");
  } else if (c.loadError) {
    c.add(diagErr, "settings.toml has errors (" + c.t(path) + "): " + c.loadError->message(),
          "fix the TOML syntax or run: wyrl init to regenerate");
  } else {
    c.add(diagOK, "settings.toml loaded without errors (" + c.t(path) + ")");
  }
}

// Every other command stops on an unreadable state.json before it starts;
// the doctor runs anyway and says why. A readable file gives no finding.
void checkStateFile(Context& c) {
  auto loaded = state::Load();
  if (loaded) return;
  auto path = state::Path();
  // The path is left out of the message when it can't be resolved.
  const std::string where = path ? " (" + c.t(*path) + ")" : "";
  std::string hint = "every other wyrl command stops on this file";
  if (path) hint += "; fix or delete " + c.t(*path);
  c.add(diagErr, "state.json unreadable" + where + ": " + loaded.error().message(), hint);
}

// Rows of the front-end table: the maker's web-app hosts from the build
// ("host=api-url" entries, staging first; a bare host suggests the default
// service URL), then the local web app's dev server.
std::vector<std::pair<std::string, std::string>> frontendRows() {
  std::vector<std::pair<std::string, std::string>> rows;
  // Entries are comma-separated and trimmed; empty ones are skipped.
  for (const std::string& entry : common::Split(buildinfo::WebappHosts(), ',')) {
    const std::string e(common::TrimSpace(entry));
    if (e.empty()) continue;
    const auto eq = e.find('=');
    if (eq == std::string::npos) {
      // A bare host only gives a row when the build has a default API URL.
      if (!buildinfo::DefaultAPIURL().empty())
        rows.emplace_back(common::AsciiLower(e), buildinfo::DefaultAPIURL());
    } else {
      // The host part is lower-cased; the API URL after the first = is kept as written.
      rows.emplace_back(common::AsciiLower(e.substr(0, eq)), e.substr(eq + 1));
    }
  }
  // The local dev-server rows come last, so build hosts win when several patterns match.
  rows.emplace_back("localhost:5173", "http://localhost:4000");
  rows.emplace_back("127.0.0.1:5173", "http://localhost:4000");
  return rows;
}

// Checks api.url and each dev endpoint, skipping empty URLs. Each match adds one error carrying
// the suggested API URL.
void checkAPIURLNotFrontend(Context& c) {
  const auto rows = frontendRows();
  auto check = [&](const std::string& label, const std::string& url) {
    if (url.empty()) return;
    const std::string suggestion = frontendURLSuggestion(url, rows);
    if (suggestion.empty()) return;
    c.add(
        diagErr, fmt::format("{} points at a frontend (app) URL: {}", label, url),
        "the app server returns HTML, not JSON \u2014 use the API URL instead, e.g. " + suggestion);
  };
  check("api.url", c.settings.API.URL);
  for (const auto& e : c.settings.Dev.ExtraEndpoints) {
    check("dev endpoint " + common::Quote(e.Name), e.URL);
  }
}

// Reachable means the service answered: its auth configuration, not just
// any HTTP status (a proxy's error page or a web app's HTML is not the
// service).
Status probeService(const std::string& url) {
  // Appends the auth configuration path to the base URL, which the caller strips of trailing
  // slashes.
  auto req = httpclient::NewRequest("GET", url + "/api/auth/config", "");
  if (!req) return fail(req.error());
  httpclient::ClientOptions opts;
  // Five-second connect and overall timeouts keep the doctor from hanging on an unresponsive host.
  opts.Timeout = std::chrono::seconds(5);
  opts.ConnectTimeout = std::chrono::seconds(5);
  auto resp = httpclient::Client(opts).Do(*req);
  if (!resp) return fail(resp.error());
  // Any status other than 200 counts as not the service.
  if (resp->Status != 200) {
    return fail(
        fmt::format("the address answered HTTP {}, not as the Wyrlhaven service", resp->Status));
  }
  auto doc = json::Parse(resp->Body);
  // True only when the body parsed as a JSON object whose key holds a non-empty string; an
  // unparsable body fails both keys.
  auto named = [&](const char* key) {
    const json::Value* v = doc && doc->isObject() ? doc->find(key) : nullptr;
    return v != nullptr && v->isString() && !v->str().empty();
  };
  if (!named("clerk_domain") || !named("oauth_client_id")) {
    return fail("the address answered, but not with the Wyrlhaven service's auth configuration");
  }
  return {};
}

void checkAPIReachable(Context& c) {
  // The build-time override takes precedence over api.url.
  std::string url = buildinfo::APIURLOverride();
  if (url.empty()) url = c.settings.API.URL;
  if (url.empty()) {
    c.add(diagErr, "api.url is not configured", "set [api] url in settings.toml or run: wyrl init");
    return;
  }
  // Trailing slashes are stripped before the path is appended, so "x/" and "x" probe the same
  // address; messages still show the URL as configured.
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto r = probeService(base); !r) {
    c.add(diagErr, fmt::format("API not reachable ({}): {}", url, r.error().message()),
          "check your network connection or the api.url setting");
    return;
  }
  c.add(diagOK, fmt::format("API reachable ({})", url));
}

// An agent that isn't installed is only a warning, since the user may not use it.
void checkProviderDirs(Context& c) {
  for (const auto& p : c.providers) {
    auto file = p->HooksFilePath();
    const std::string d = file ? platform::DirName(*file) : "";
    const std::string suffix = d.empty() ? "" : " (" + c.t(d) + ")";
    if (p->IsInstalled()) {
      c.add(diagOK, p->Name() + " directory found" + suffix);
    } else {
      c.add(diagWarn, p->Name() + " directory not found" + suffix,
            "install " + p->Name() + " or ignore this if you don't use it");
    }
  }
}

// One of the advice texts of the agent whose hook file `p` is.
std::string adviceOf(const hooks::Provider& p, std::string_view pipeline::Provider::*field) {
  // The pointer to member picks which advice text to read; with no matching agent the advice is
  // empty.
  const pipeline::Provider* agent = agents::ForHookFile(p);
  return agent != nullptr ? std::string(agent->*field) : "";
}

// Checks only providers that have a legacy hooks file. An existing file is a warning with the
// agent's advice, an absent one gives no finding, and any other stat failure gives a warning.
void checkLegacyHookFiles(Context& c) {
  for (const auto& p : c.providers) {
    const auto* legacy = dynamic_cast<const hooks::legacyHooksProvider*>(p.get());
    if (legacy == nullptr) continue;
    auto path = legacy->LegacyHooksFilePath();
    if (!path) {
      c.add(diagWarn, p->Name() + " legacy hooks path unavailable: " + path.error().message());
      continue;
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      c.add(diagWarn, p->Name() + " legacy hooks.json still exists (" + c.t(*path) + ")",
            "delete " + c.t(*path) + "; " + adviceOf(*p, &pipeline::Provider::LegacyFileAdvice));
    } else if (errno != ENOENT) {
      c.add(diagWarn, p->Name() + " legacy hooks.json check failed: " + errnoText(errno),
            "check permissions on " + c.t(*path));
    }
  }
}

// Empty when the provider can't name its hooks file.
std::string hooksFileOf(const Context& c, const hooks::Provider& p) {
  auto path = p.HooksFilePath();
  return path ? c.t(*path) : "";
}

// Checks only installed providers that expose a hooks feature flag; an unreadable flag and a
// disabled one are both errors.
void checkHooksFeatureFlags(Context& c) {
  for (const auto& p : c.providers) {
    const auto* f = dynamic_cast<const hooks::hooksFeatureProvider*>(p.get());
    if (f == nullptr || !p->IsInstalled()) continue;
    const std::string file = hooksFileOf(c, *p);
    auto enabled = f->CheckHooksFeatureEnabled();
    if (!enabled) {
      c.add(diagErr, p->Name() + " hooks feature flag unreadable: " + enabled.error().message(),
            "check [features] hooks in " + file);
    } else if (*enabled) {
      c.add(diagOK, p->Name() + " hooks feature flag enabled (" + file + ")");
    } else {
      c.add(diagErr, p->Name() + " hooks feature flag is not enabled",
            "set [features] hooks = true in " + file + " or run: wyrl init setup-hooks");
    }
  }
}

// Same pattern for hook trust: unreadable or absent trust is an error, the latter with the agent's
// approval advice.
void checkHooksTrustState(Context& c) {
  for (const auto& p : c.providers) {
    const auto* t = dynamic_cast<const hooks::hooksTrustProvider*>(p.get());
    if (t == nullptr || !p->IsInstalled()) continue;
    const std::string file = hooksFileOf(c, *p);
    auto present = t->CheckHooksTrustPresent();
    if (!present) {
      c.add(diagErr, p->Name() + " hook trust state unreadable: " + present.error().message(),
            "check hook trust entries in " + file);
    } else if (*present) {
      c.add(diagOK, p->Name() + " hook trust state present (" + file + ")");
    } else {
      c.add(diagErr, p->Name() + " hook trust state is missing",
            adviceOf(*p, &pipeline::Provider::ApprovalAdvice));
    }
  }
}

void checkHooksInstalled(Context& c) {
  // Without the wyrl binary path no provider's hooks can be compared, so one error ends the check.
  auto exe = hooks::BinaryPath();
  if (!exe) {
    c.add(diagErr, "cannot resolve wyrl binary path: " + exe.error().message());
    return;
  }
  for (const auto& p : c.providers) {
    if (!p->IsInstalled()) continue;
    const std::string name = p->Name();
    const std::string file = hooksFileOf(c, *p);
    const pipeline::Provider* agent = agents::ForHookFile(*p);
    // Events the agent marks optional are left out of every count below.
    const std::vector<std::string> optional =
        agent != nullptr ? pipeline::OptionalAgentEvents(*agent) : std::vector<std::string>{};
    const std::string_view conflictAdvice = agent != nullptr ? agent->ConflictAdvice : "";
    const std::string_view missingAdvice = agent != nullptr ? agent->MissingAdvice : "";
    auto statuses = p->CheckHooks(*exe);
    if (!statuses) {
      c.add(diagErr, name + " hooks config unreadable: " + statuses.error().message(),
            "check permissions on " + file);
      continue;
    }
    // A conflicting status counts only as a conflict, never as missing, and legacy counts only
    // installed entries. Statuses (conflict), (not installed) and (installed, legacy) give 1, 1,
    // 1: both errors are reported, but the legacy warning is not.
    int conflicts = 0, missing = 0, legacy = 0;
    for (const auto& s : *statuses) {
      if (std::find(optional.begin(), optional.end(), s.Event) != optional.end()) continue;
      if (s.Conflict) ++conflicts;
      if (!s.Installed && !s.Conflict) ++missing;
      if (s.Installed && s.Legacy) ++legacy;
    }
    if (conflicts > 0) {
      c.add(diagErr,
            fmt::format("{} hooks have conflicting wyrl entries ({} conflict)", name, conflicts),
            conflictAdvice.empty()
                ? "remove stale wyrl hook entries, then run: wyrl init setup-hooks"
                : std::string(conflictAdvice));
    }
    if (missing > 0) {
      c.add(diagErr, fmt::format("{} hooks not fully installed ({} missing)", name, missing),
            missingAdvice.empty() ? "run: wyrl init setup-hooks" : std::string(missingAdvice));
    }
    // Conflicts or missing hooks have already produced errors, so no OK or legacy line follows.
    if (conflicts > 0 || missing > 0) continue;
    if (legacy > 0) {
      c.add(diagWarn, name + " hooks installed (legacy command form) (" + file + ")",
            "run: wyrl init setup-hooks to migrate to the new command form");
    } else {
      c.add(diagOK, name + " hooks installed (" + file + ")");
    }
  }
}

// A login whose token cannot be refreshed is an error: every upload will be
// refused until the user logs in again. Not being logged in at all is only a
// warning (a fresh installation before `wyrl auth`).
void checkAuthStatus(Context& c) {
  // May refresh a token close to expiry. A refresh failure is an error; an empty token means not
  // logged in.
  auto token = auth::EnsureFreshToken();
  if (!token) {
    c.add(diagErr, "auth refresh failed: " + token.error().message(),
          "run: wyrl auth to re-authenticate");
    return;
  }
  if (token->empty()) {
    c.add(diagWarn, "not authenticated", "run: wyrl auth");
    return;
  }
  // A token that looks fresh may have been revoked: the service says,
  // when it can be reached (the reachability check reports when not).
  const auth::LoginCheck check = CheckStoredLogin(ServiceURL(c.settings), *token);
  // Credentials are loaded after the service check; failing to load them is a warning, not an
  // error.
  auto creds = credentials::Load();
  if (!creds) {
    c.add(diagWarn, "cannot load credentials: " + creds.error().message());
    return;
  }
  if (check.Verdict == auth::LoginVerdict::Rejected) {
    c.add(diagErr,
          "the service no longer accepts the login of " + creds->Email + ": " +
              (check.Reason ? check.Reason->message() : "rejected"),
          "run: wyrl auth --force");
    return;
  }
  std::string msg = "authenticated as " + creds->Email;
  if (!creds->OrgName.empty()) msg += " (" + creds->OrgName + ")";
  msg += ", token valid until " + FormatExpiry(creds->ExpiresAt);
  c.add(diagOK, msg);
}

void printItem(const diagItem& item) {
  // OK findings return before the hint line, so only warnings and errors print a hint, indented
  // under the message.
  switch (item.severity) {
    case diagOK:
      fmt::print(stdout, "  [OK]   {}\n", item.message);
      return;
    case diagWarn:
      fmt::print(stdout, "  [WARN] {}\n", item.message);
      break;
    case diagErr:
      fmt::print(stdout, "  [ERR]  {}\n", item.message);
      break;
  }
  if (!item.hint.empty()) fmt::print(stdout, "         \u2192 {}\n", item.hint);
}

}  // namespace

// Without the empty check every path would become "~" plus the path, since every string starts
// with "".
std::string tildify(const std::string& path, const std::string& home) {
  if (!home.empty() && path.starts_with(home)) return "~" + path.substr(home.size());
  return path;
}

std::string frontendURLSuggestion(const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& rows) {
  // The URL is trimmed and lower-cased, and frontendRows gives lower-case patterns, so matching is
  // a case-insensitive substring search where the first matching row wins.
  const std::string u = common::AsciiLower(common::TrimSpace(url));
  for (const auto& [pattern, suggestion] : rows) {
    if (!pattern.empty() && u.find(pattern) != std::string::npos) return suggestion;
  }
  return "";
}

Status RunDoctor() {
  // A settings load failure doesn't stop the doctor: it is recorded, and the checks run with
  // default settings.
  Context c;
  if (auto s = settings::Load(); s) {
    c.settings = std::move(*s);
  } else {
    c.loadError = s.error();
  }
  // An unresolved home directory just leaves paths unshortened.
  if (auto h = platform::HomeDir(); h) c.home = *h;
  c.providers = hookProviders();

  // Every check runs regardless of earlier findings, and this order is the order of the output.
  checkWyrlhavenDir(c);
  checkSettingsFile(c);
  checkStateFile(c);
  checkAPIURLNotFrontend(c);
  checkAPIReachable(c);
  checkProviderDirs(c);
  checkLegacyHookFiles(c);
  checkHooksFeatureFlags(c);
  checkHooksTrustState(c);
  checkHooksInstalled(c);
  checkAuthStatus(c);

  // Counts are taken while printing; OK findings count toward neither.
  int errors = 0, warnings = 0;
  for (const diagItem& item : c.items) {
    printItem(item);
    if (item.severity == diagErr) ++errors;
    if (item.severity == diagWarn) ++warnings;
  }
  fmt::print(stdout, "\n");
  if (errors == 0 && warnings == 0) {
    fmt::print(stdout, "No problems found.\n");
    std::fflush(stdout);
    return {};
  }
  // Example: 1 error and 2 warnings give "1 error(s), 2 warning(s) found."; 2 warnings alone give
  // "2 warning(s) found.".
  std::string summary;
  if (errors > 0) summary = fmt::format("{} error(s)", errors);
  if (warnings > 0)
    summary += fmt::format("{}{} warning(s)", summary.empty() ? "" : ", ", warnings);
  fmt::print(stdout, "{} found.\n", summary);
  std::fflush(stdout);
  // Only errors make the command fail; warnings alone end in success.
  if (errors > 0) return fail("doctor found problems \u2014 see above");
  return {};
}

}  // namespace wyrl::cmd
