// `wyrl config`: the configuration as the program will use it. Only the
// directory, settings and home-directory lookups can fail it; a service or
// credentials problem becomes part of the output.
#include <fmt/format.h>

#include <cstdio>

#include "agents/registry.hpp"
#include "cmd/build_variant.hpp"
#include "cmd/commands.hpp"
#include "cmd/output.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/common/strutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/pipeline/service.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::cmd {
namespace {

// Staff accounts also see their dev endpoints.
void printStaffSection(const settings::Settings& s) {
  const std::string& domain = buildinfo::StaffEmailDomain();
  auto creds = credentials::Load();
  // Prints nothing when credentials can't be loaded or the e-mail is outside the staff domain; a
  // credentials load error is not reported here.
  if (!creds || !IsStaffEmail(creds->Email, domain)) return;
  out("\n# ── Wyrlhaven employees only ─────────────────────────────────────\n");
  ;
  out("[dev]  (visible only to @{} accounts)\n", domain);
  // Each extra endpoint is printed on one line with its quoted name and URL.
  if (s.Dev.ExtraEndpoints.empty()) {
    out("  extra_endpoints = (none configured)\n");
  } else {
    for (const auto& e : s.Dev.ExtraEndpoints) {
      out("  [[dev.extra_endpoints]]  name = {}  url = {}\n", common::Quote(e.Name),
          common::Quote(e.URL));
    }
  }
  out("# ───────────────────────────────────────────────────────────────────\n");
}

}  // namespace

// All three lookups come before any output, so a failure prints only the error, never a partial
// listing.
Status RunConfig() {
  auto dir = settings::ConfigDir();
  if (!dir) return failWrap("resolving config directory", dir.error());
  const std::string path = platform::JoinPath(*dir, "settings.toml");
  auto s = settings::Load();
  if (!s) return failWrap("loading settings", s.error());
  auto home = platform::HomeDir();
  if (!home) return failWrap("resolving home directory", home.error());

  out("Config file: {}\n\n", path);
  out("[api]\n");
  if (!s->API.URL.empty()) {
    out("  {:<12} = {}\n", "url", common::Quote(s->API.URL));
  } else {
    out("  {:<12} = (not set)\n", "url");
  }
  // A non-empty build-time API URL override is noted beneath the url line.
  if (const auto& o = buildinfo::APIURLOverride(); !o.empty()) {
    out("  {:<12}   (overridden by docker-compose to {})\n", "", common::Quote(o));
  }

  out("\n[collector]\n");
  // Zero stands for an unset value.
  if (s->Collector.MaxStateEntries != 0) {
    out("  {:<20} = {}\n", "max_state_entries", s->Collector.MaxStateEntries);
  } else {
    // The default the resolved configuration applies to an unset value.
    out("  {:<20} = (default: 10000)\n", "max_state_entries");
  }

  // Each registered agent may add its own section; an agent without a ConfigSection function adds
  // nothing.
  for (const pipeline::Provider& p : agents::Registry()) {
    if (p.ConfigSection) out("{}", p.ConfigSection(*s, *home));
  }

  out("\n[updater]\n");
  out("  {:<12} = {}\n", "auto_update", s->AutoUpdateEnabled() ? "true" : "false");

  out("\n# ── Remote settings (stored on the server) ─────────────────────────\n");
  ;
  out("[remote]\n");
  // Flushes so the local sections are already visible while the stats mode is fetched over the
  // network.
  std::fflush(stdout);
  // A failed fetch is printed as unavailable with its message and does not fail the command.
  // Otherwise true prints stats and false prints full.
  if (auto mode = pipeline::fetchStatsMode(); !mode) {
    out("  {:<12} = (unavailable: {})\n", "stats_mode", mode.error().message());
  } else {
    out("  {:<12} = {}\n", "stats_mode", common::Quote(*mode ? "stats" : "full"));
  }
  printStaffSection(*s);
  std::fflush(stdout);
  return {};
}

}  // namespace wyrl::cmd
