// The pure half of self-update: release versions, the choice of a release
// and its asset, and the rules an asset must pass before it is installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::selfupdate {

// A semantic version: major.minor.patch, an optional pre-release after "-"
// and optional build metadata after "+".
struct SemVer {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string Pre;
  std::string Build;

  // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3+abc" (no leading "v").
  std::string String() const;
};

// Parses "1.2.3", "v1.2.3", "1.2.3-rc.1+build.5". Leading zeros, missing
// parts and empty identifiers are not versions.
std::optional<SemVer> ParseSemVer(std::string_view text);

// Semantic-version precedence: <0, 0 or >0. Build metadata does not count;
// a pre-release sorts before its release.
int CompareSemVer(const SemVer& a, const SemVer& b);

// The release file for one platform: "wyrl_<version>_<os>_<arch>.tar.gz".
std::string AssetName(std::string_view version, std::string_view os, std::string_view arch);

// The file names the checksums and their signature are published under.
inline constexpr std::string_view kChecksumsName = "checksums.txt";
inline constexpr std::string_view kSignatureName = "checksums.txt.sig";

struct Asset {
  std::string Name;
  std::string URL;  // the API address of the asset (bytes with Accept: application/octet-stream)
  int64_t Size = 0;
};

struct Release {
  std::string Version;  // canonical
  std::string Tag;
  std::vector<Asset> Assets;

  const Asset* Find(std::string_view name) const;
};

// From a releases listing (the JSON array GitHub answers), the newest
// release by version that is neither a draft nor a pre-release, whose tag is
// a version and that carries the asset of the given platform; nullopt when
// none qualifies. A listing that is not an array of releases is an error.
Result<std::optional<Release>> PickRelease(std::string_view listingJSON, std::string_view os,
                                           std::string_view arch);

// The SHA-256 (64 lowercase hex digits) checksums.txt gives for `name`.
// Each non-empty line is "<64 hex digits><one or two spaces><name>" ("*"
// before the name, binary mode, allowed). The asset must be listed exactly
// once, and every line must have that shape: a file that is not such a list
// is refused whole rather than read around.
Result<std::string> ChecksumFor(std::string_view checksums, std::string_view name);

// The authenticity rule for checksums.txt. Without a public key (empty)
// there is nothing to check. With one, the signature must be present and a
// valid Ed25519 signature of the exact checksums.txt bytes.
Status CheckSignature(std::string_view publicKeyPEM, std::string_view checksums,
                      const std::optional<std::string>& signature);

// True when `stdoutText` (what `<binary> version` printed) names `version`
// as the running version: its first line is the version, alone or followed
// by " (latest)".
bool VersionOutputNames(std::string_view stdoutText, std::string_view version);

}  // namespace wyrl::selfupdate
