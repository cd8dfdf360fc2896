// Self-update from the releases published for this program: the release
// lookup, the checked download and the replacement of the running
// executable, and the daily automatic attempt.
//
// What an update may install, and how:
// - the newest published release (not a draft, not a pre-release) that has
//   the archive of this platform, AssetName(version, os, arch);
// - only after checksums.txt of that release lists the archive exactly once
//   with the SHA-256 of the downloaded bytes; a release without it is
//   refused. A build that embeds a public key also requires a valid Ed25519
//   signature of checksums.txt (checksums.txt.sig);
// - downloads speak HTTPS only (plain HTTP only to a loopback host, for a
//   local mirror or a test stand-in), have size caps and time limits, and
//   follow at most a few redirects; GITHUB_TOKEN goes only to the API host
//   named by the first request, never to a redirect target;
// - the new binary is written beside the old one, run once with `version`
//   (it must name the release it came from), and only then renamed over the
//   old one: a binary that fails that check never replaces anything;
// - one update at a time (an flock in the configuration directory).
#pragma once

#include <string>

#include "internal/errors/errors.hpp"

namespace wyrl::selfupdate {

// The releases API base URL: $WYRL_GITHUB_API_URL when set (a mirror, or
// the test stand-in), else https://api.github.com.
std::string APIBaseURL();

struct CheckResult {
  std::string Latest;  // "" when no release suits this platform
  bool Newer = false;
};

// Looks up the newest release. No suitable release is not an error: it is
// an empty Latest. A successful lookup is remembered in state.json.
Result<CheckResult> Check(const std::string& currentVersion);

// As Check, but answered from the last lookup when it is less than a day old
// (the version output uses it, so it asks the network at most once a day).
Result<CheckResult> CheckRemembered(const std::string& currentVersion);

// Installs the newest release over the running executable when it is newer
// than currentVersion. Returns its version, or "" when there is nothing to
// do. Errors: "checking for update: …", "resolving executable path: …",
// "permission denied — try: sudo wyrl update", "applying update: …".
Result<std::string> Update(const std::string& currentVersion);

// The daily automatic attempt: at most once per 24 hours (update_checked_at
// in state.json, recorded before the attempt), silent on every failure.
// Prints "Updated wyrl to <v>" and returns the new version when it
// installed one; "" otherwise.
std::string MaybeAutoUpdate(const std::string& currentVersion);

}  // namespace wyrl::selfupdate
