/*
 * Runs the login commands: each one reads settings and stored credentials, prints a one-line
 * result to stdout and returns success even for states such as not being logged in. Errors are
 * kept for settings, credentials or deletion that fail. The plain commands use the default
 * credentials. The auth-dev commands need a profile, look up its endpoint among the settings' dev
 * extra endpoints and use that profile's credentials. Logout revokes the refresh token on the
 * server first and only logs a warning when that fails, so the local credentials are still
 * removed.
 */
#include "cmd/auth.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "internal/auth/auth.hpp"
#include "internal/auth/login.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/common/strutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::cmd {
namespace {

// Flushes after every write, so each message shows at once instead of waiting in stdout's buffer.
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// settings.toml for auth-dev, where a missing file is an error of its own.
Result<settings::Settings> loadSettingsForDev() {
  auto dir = settings::ConfigDir();
  if (!dir) return failWrap("loading settings", dir.error());
  auto s = settings::LoadFrom(platform::JoinPath(*dir, "settings.toml"));
  if (!s) {
    // Only the not-found case gets its own message, which points to init; any other load error is
    // wrapped as it is.
    if (is(s.error(), settings::kSettingsNotFound)) {
      return fail("settings not found \xe2\x80\x94 run \"wyrl init\" first");
    }
    return failWrap("loading settings", s.error());
  }
  return s;
}

// This check runs first in all three auth-dev commands, so an empty profile stops them before
// settings or credentials are read.
Status requireProfile(const std::string& profile) {
  if (profile.empty()) return fail("--profile is required");
  return {};
}

}  // namespace

std::string ServiceURL(const settings::Settings& s) {
  // A non-empty build override wins; with an empty override the result is the settings' api.url.
  const std::string& override = buildinfo::APIURLOverride();
  return override.empty() ? s.API.URL : override;
}

auth::LoginCheck CheckStoredLogin(const std::string& serviceURL, const std::string& accessToken) {
  // Limits the service check to ten seconds.
  return auth::CheckLoginWithService(serviceURL, accessToken, std::chrono::seconds(10));
}

std::string FormatExpiry(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  // strftime returns 0 when the text does not fit in the 64-byte buffer, which gives an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &local);
  return std::string(buf, n);
}

Status RunAuth(bool force) {
  auto s = settings::Load();
  if (!s) return failWrap("loading settings", s.error());
  // Without --force, a stored login that is not stale ends the command with a notice; a load
  // failure or a stale login goes on to a new login.
  if (!force) {
    if (auto c = credentials::Load(); c && !auth::IsStale(*c)) {
      out(fmt::format("Already authenticated as {} ({})\n", c->Email, c->OrgName));
      return {};
    }
  }
  // The new credentials are saved through SaveLocked once the flow finishes.
  return auth::RunAuthFlow(s->API.URL, credentials::SaveLocked);
}

Status RunAuthLogout() {
  auto c = credentials::Load();
  // Any failure to load credentials counts as being logged out, and the command succeeds.
  if (!c) {
    out("Not logged in.\n");
    return {};
  }
  // A failed revocation is only logged, so the deletion below still runs.
  if (auto st = auth::RevokeToken(c->ClerkDomain, c->OAuthClientID, c->RefreshToken); !st) {
    logger::Warn("server-side token revocation failed", "err", st.error());
  }
  if (auto st = credentials::Delete(); !st) return failWrap("deleting credentials", st.error());
  out("Logged out.\n");
  return {};
}

Status RunAuthStatus() {
  // An error means a refresh failed and an empty token means there is no login; both print advice
  // and succeed.
  auto token = auth::EnsureFreshToken();
  if (!token) {
    out(fmt::format("Token refresh failed: {}. Run \"wyrl auth\" to re-authenticate.\n",
                    token.error().message()));
    return {};
  }
  if (token->empty()) {
    out("Not authenticated. Run \"wyrl auth\" to log in.\n");
    return {};
  }
  // The stored token may look fresh while the service no longer takes it
  // (the login was revoked); ask it when it can be reached.
  std::string serviceURL;
  // When the settings cannot be loaded, serviceURL stays empty and the check is still made with
  // it.
  if (auto s = settings::Load(); s) serviceURL = ServiceURL(*s);
  const auth::LoginCheck check = CheckStoredLogin(serviceURL, *token);
  // Credentials are read after the check only to print the e-mail, organisation and expiry.
  auto c = credentials::Load();
  if (!c) return failWrap("loading credentials", c.error());
  // Only an explicit rejection changes the message; any other verdict, including a service that
  // cannot be reached, reports the stored login as valid.
  if (check.Verdict == auth::LoginVerdict::Rejected) {
    out(fmt::format(
        "The service no longer accepts the login of {} ({}): {}. Run \"wyrl auth --force\" to log "
        "in again.\n",
        c->Email, c->OrgName, check.Reason ? check.Reason->message() : "rejected"));
    return {};
  }
  out(fmt::format("Logged in as {} ({}) (token expires {})\n", c->Email, c->OrgName,
                  FormatExpiry(c->ExpiresAt)));
  return {};
}

Status RunAuthDev(const std::string& profile, bool force) {
  if (auto st = requireProfile(profile); !st) return st;
  auto s = loadSettingsForDev();
  if (!s) return fail(s.error());
  const settings::DevEndpoint* entry = nullptr;
  // The first endpoint whose name matches the profile is used; one with an empty URL counts as not
  // found.
  for (const auto& e : s->Dev.ExtraEndpoints) {
    if (e.Name == profile) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr || entry->URL.empty()) {
    const std::string q = common::Quote(profile);
    return fail("no dev endpoint found for profile " + q +
                " \xe2\x80\x94 add [[dev.extra_endpoints]] with name = " + q + " to settings.toml");
  }
  if (!force) {
    // The same short-cut as RunAuth, applied to the profile's own credentials.
    if (auto c = credentials::LoadProfile(profile); c && !auth::IsStale(*c)) {
      out(fmt::format("Already authenticated as {} ({}) for profile {}\n", c->Email, c->OrgName,
                      common::Quote(profile)));
      return {};
    }
  }
  out(fmt::format("[profile: {}] authenticating against {}\n", profile, entry->URL));
  // The lambda captures profile by reference and saves the result under that profile; RunAuthFlow
  // calls it while profile is still alive.
  return auth::RunAuthFlow(entry->URL, [&](const credentials::Credentials& c) {
    return credentials::SaveProfileLocked(profile, c);
  });
}

Status RunAuthDevStatus(const std::string& profile) {
  if (auto st = requireProfile(profile); !st) return st;
  const std::string q = common::Quote(profile);
  // Unlike RunAuthStatus, no service check is made here, so a token that looks fresh is reported
  // as logged in.
  auto token = auth::EnsureFreshTokenForProfile(profile);
  if (!token) {
    out(fmt::format(
        "Token refresh failed for profile {}: {}. Run \"wyrl auth-dev --profile {}\" to "
        "re-authenticate.\n",
        q, token.error().message(), profile));
    return {};
  }
  if (token->empty()) {
    out(fmt::format("Not authenticated for profile {}. Run \"wyrl auth-dev --profile {}\".\n", q,
                    profile));
    return {};
  }
  auto c = credentials::LoadProfile(profile);
  if (!c) return failWrap("loading credentials for profile " + q, c.error());
  out(fmt::format("Profile {}: logged in as {} ({}) (token expires {})\n", q, c->Email, c->OrgName,
                  FormatExpiry(c->ExpiresAt)));
  return {};
}

Status RunAuthDevLogout(const std::string& profile) {
  if (auto st = requireProfile(profile); !st) return st;
  const std::string q = common::Quote(profile);
  // With no loadable credentials for the profile, the command reports it is not logged in and
  // succeeds.
  auto c = credentials::LoadProfile(profile);
  if (!c) {
    out(fmt::format("Not logged in for profile {}.\n", q));
    return {};
  }
  // As in RunAuthLogout, a failed revocation only logs a warning and the profile's credentials are
  // still deleted.
  if (auto st = auth::RevokeToken(c->ClerkDomain, c->OAuthClientID, c->RefreshToken); !st) {
    logger::Warn("server-side token revocation failed for dev profile", "profile", profile, "err",
                 st.error());
  }
  if (auto st = credentials::DeleteProfile(profile); !st) {
    return failWrap("deleting credentials for profile " + q, st.error());
  }
  out(fmt::format("Logged out profile {}.\n", q));
  return {};
}

}  // namespace wyrl::cmd
