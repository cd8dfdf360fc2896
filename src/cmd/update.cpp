/*
 * Handles the update command and the automatic update. Builds whose version is "dev" or
 * "docker.compose" are refused. After a new version is installed, the example settings are
 * rewritten for it.
 */
#include "cmd/update.hpp"

#include <cstdio>

#include "internal/common/buildinfo.hpp"
#include "internal/selfupdate/selfupdate.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::cmd {

Status RunUpdate(bool checkOnly) {
  const std::string& v = buildinfo::Version();
  if (v == "dev" || v == "docker.compose") {
    std::printf("Cannot update a dev build (%s)\n", v.c_str());
    return {};
  }
  // Only reports whether a newer version exists and installs nothing.
  if (checkOnly) {
    auto r = selfupdate::Check(v);
    if (!r) return failWrap("checking for update", r.error());
    if (r->Newer) {
      std::printf("Update available: %s → %s\n", v.c_str(), r->Latest.c_str());
    } else {
      std::printf("Already up to date (%s)\n", v.c_str());
    }
    return {};
  }
  auto updated = selfupdate::Update(v);
  if (!updated) return fail(updated.error());
  // Update returns the installed version, or an empty string when nothing newer was installed.
  if (updated->empty()) {
    std::printf("Already up to date (%s)\n", v.c_str());
    return {};
  }
  std::printf("Updated wyrl to %s\n", updated->c_str());
  settings::RegenerateExampleSettings(*updated);
  return {};
}

void AutoUpdate(const std::string& version) {
  // MaybeAutoUpdate likewise returns an empty string when it installed nothing, so the settings
  // are rewritten only after a real update.
  std::string updated = selfupdate::MaybeAutoUpdate(version);
  if (!updated.empty()) settings::RegenerateExampleSettings(updated);
}

}  // namespace wyrl::cmd
