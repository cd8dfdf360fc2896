/*
 * Builds the types::Config that every uploading command runs with. loadConfig loads settings and
 * the home directory, then derives each agent's session locations from settings or from
 * home-relative defaults. It then gets a fresh bearer token and copies the limits, directory lists
 * and the current process deadline. The first of these steps to fail aborts the whole load with a
 * wrapped error. Dev extra endpoints are added only when isStaffLogin, which reads the stored
 * credentials on its own, accepts the login.
 */
#include "internal/pipeline/config.hpp"

#include "internal/auth/auth.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/common/strutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::pipeline {
namespace {

// Used whenever the configured limit is below 1, so both 0 and a negative value become 10000.
constexpr int64_t kDefaultMaxStateEntries = 10000;

// The staff test of dev extra endpoints: the stored e-mail, lower-cased,
// ends with "@<staff domain>".
bool isStaffLogin() {
  const std::string& domain = buildinfo::StaffEmailDomain();
  // A build without a staff domain treats every login as non-staff, so no dev endpoint is ever
  // added.
  if (domain.empty()) return false;
  auto c = credentials::Load();
  // Unreadable or missing credentials also count as non-staff; the error is dropped.
  if (!c) return false;
  return common::AsciiLower(c->Email).ends_with("@" + domain);
}

}  // namespace

std::vector<std::string> resolveClaudeSessionDirs(const settings::StringOrStringSlice& dirs,
                                                  const std::string& home) {
  std::vector<std::string> out;
  // Settings order is kept: {" /a ", "", "  "} gives {"/a"}.
  for (const auto& d : dirs) {
    std::string_view t = common::TrimSpace(d);
    if (!t.empty()) out.emplace_back(t);
  }
  if (out.empty())
    out.push_back(platform::JoinPath(platform::JoinPath(home, ".claude"), "projects"));
  return out;
}

Result<types::Config> loadConfig() {
  auto s = settings::Load();
  if (!s) return failWrap("loading settings", s.error());
  auto home = platform::HomeDir();
  if (!home) return failWrap("resolving home directory", home.error());

  types::Config c;
  c.ClaudeSessionDirs = resolveClaudeSessionDirs(s->Collector.Claude.SessionDir, *home);
  // The settings value is used as given; only an empty one falls back to <home>/.codex/sessions.
  c.CodexSessionDir = s->Collector.Codex.SessionDir.empty()
                          ? platform::JoinPath(*home, ".codex/sessions")
                          : s->Collector.Codex.SessionDir;
  c.CursorConfigDir = platform::JoinPath(*home, ".config/Cursor/User");
  // The default lives under CursorConfigDir, so that field must be set first.
  c.CursorDBPath = s->Collector.Cursor.DBPath.empty()
                       ? platform::JoinPath(c.CursorConfigDir, "globalStorage/state.vscdb")
                       : s->Collector.Cursor.DBPath;
  c.CursorProjectsDir = platform::JoinPath(*home, ".cursor/projects");
  c.CursorChatsDir = platform::JoinPath(*home, ".cursor/chats");

  // Taken after the local paths; a refresh failure fails the whole load.
  auto token = auth::EnsureFreshToken();
  if (!token) return failWrap("refreshing auth token", token.error());

  const std::string& override = buildinfo::APIURLOverride();
  // A non-empty build-time override always wins over the settings URL.
  c.PrimaryURL = override.empty() ? s->API.URL : override;
  c.BearerToken = *token;
  c.MaxStateEntries =
      s->Collector.MaxStateEntries < 1 ? kDefaultMaxStateEntries : s->Collector.MaxStateEntries;
  c.Hostname = platform::Hostname();
  c.CLIVersion = buildinfo::Version();
  c.DirectoryAllowlist = s->Directories.Allowlist;
  c.DirectoryDenylist = s->Directories.Denylist;
  // RunCursorSessionEnd sets its deadline before calling loadConfig, so the config carries that
  // hook's budget.
  c.Deadline = httpclient::ProcessDeadline();

  if (isStaffLogin()) {
    for (const auto& e : s->Dev.ExtraEndpoints) {
      // Each profile gets its own refresh; one that fails falls back to the primary token, so a
      // bad profile never fails the load.
      auto profileToken = auth::EnsureFreshTokenForProfile(e.Name);
      std::string t;
      if (profileToken) {
        t = *profileToken;
      } else {
        logger::Warn("could not load credentials for dev profile, falling back to primary token",
                     "profile", e.Name, "err", profileToken.error());
        t = c.BearerToken;
      }
      c.ExtraEndpoints.push_back({e.URL, t, e.Name});
    }
  }
  return c;
}

}  // namespace wyrl::pipeline
