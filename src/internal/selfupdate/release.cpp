/*
 * Picks the newest release from a JSON listing that offers an archive for a given OS and
 * architecture, parses and orders semantic versions, pulls one file's digest out of a checksums
 * text, and verifies that text's signature. PickRelease parses each tag with ParseSemVer, names
 * the wanted archive with AssetName from the normalized version, and keeps the release that
 * CompareSemVer ranks highest. ChecksumFor and CheckSignature each work on the checksums text on
 * their own. VersionOutputNames checks the first line of a program's output against a version.
 */
#include "internal/selfupdate/release.hpp"

#include <algorithm>
#include <utility>

#include "internal/crypto/crypto.hpp"
#include "internal/json/json.hpp"

namespace wyrl::selfupdate {
namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  // Leading zeros are rejected ("07" fails, "0" passes). The 18-digit cap keeps the value below
  // 10^18, so the accumulation below cannot overflow uint64_t.
  if (!isDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// Always yields at least one piece: "" gives {""}, and "1..2" or "1." give empty pieces, which
// callers reject.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones
// without leading zeros when `numericRule`.
bool validIdentifiers(std::string_view s, bool numericRule) {
  for (auto id : splitDots(s)) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '-')) {
        return false;
      }
    }
    // Only pre-release identifiers get the leading-zero rule, so "01" fails in Pre but passes in
    // Build.
    if (numericRule && isDigits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Returns -1, 0 or 1. Numeric identifiers have no leading zeros once validated, so comparing
// lengths first gives numeric order: "9" < "10". Other identifiers compare bytewise, so "Z" < "a".
int compareIdentifiers(std::string_view a, std::string_view b) {
  const bool an = isDigits(a), bn = isDigits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::string SemVer::String() const {
  std::string s = std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  if (!Pre.empty()) s += "-" + Pre;
  if (!Build.empty()) s += "+" + Build;
  return s;
}

std::optional<SemVer> ParseSemVer(std::string_view text) {
  // The '+' split comes first, so a '-' inside build metadata stays there: "v1.0.0+x-y" gives
  // Build "x-y" and no Pre.
  if (text.starts_with('v')) text.remove_prefix(1);
  SemVer v;
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.Build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
    if (!validIdentifiers(v.Build, false)) return std::nullopt;
  }
  // Splits at the first dash, so "1.0.0-rc-1" gives Pre "rc-1".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.Pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (!validIdentifiers(v.Pre, true)) return std::nullopt;
  }
  auto parts = splitDots(text);
  if (parts.size() != 3) return std::nullopt;
  auto major = parseNumber(parts[0]), minor = parseNumber(parts[1]), patch = parseNumber(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  return v;
}

// Build metadata is ignored, so 1.0.0+a and 1.0.0+b compare equal.
int CompareSemVer(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.Major, b.Major}, {a.Minor, b.Minor}, {a.Patch, b.Patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A version without a pre-release ranks above one with it: 1.0.0-rc.1 < 1.0.0.
  if (a.Pre.empty() || b.Pre.empty()) {
    if (a.Pre.empty() == b.Pre.empty()) return 0;
    return a.Pre.empty() ? 1 : -1;
  }
  auto ai = splitDots(a.Pre), bi = splitDots(b.Pre);
  for (size_t i = 0; i < std::min(ai.size(), bi.size()); ++i) {
    if (int c = compareIdentifiers(ai[i], bi[i]); c != 0) return c;
  }
  // If one identifier list is a prefix of the other, the shorter is lower: rc < rc.1.
  if (ai.size() == bi.size()) return 0;
  return ai.size() < bi.size() ? -1 : 1;
}

std::string AssetName(std::string_view version, std::string_view os, std::string_view arch) {
  return "wyrl_" + std::string(version) + "_" + std::string(os) + "_" + std::string(arch) +
         ".tar.gz";
}

const Asset* Release::Find(std::string_view name) const {
  for (const auto& a : Assets) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

Result<std::optional<Release>> PickRelease(std::string_view listingJSON, std::string_view os,
                                           std::string_view arch) {
  auto doc = json::Parse(listingJSON);
  if (!doc) return failWrap("reading releases", doc.error());
  if (!doc->isArray()) return fail("reading releases: not a list of releases");
  std::optional<Release> best;
  std::optional<SemVer> bestVersion;
  for (const auto& rel : doc->items()) {
    if (!rel.isObject()) return fail("reading releases: a release is not an object");
    auto flag = [&](std::string_view key) {
      const json::Value* v = rel.find(key);
      return v != nullptr && v->isBool() && v->boolean();
    };
    if (flag("draft") || flag("prerelease")) continue;
    const json::Value* tag = rel.find("tag_name");
    if (tag == nullptr || !tag->isString()) continue;
    auto version = ParseSemVer(tag->str());
    if (!version) continue;
    Release r;
    r.Tag = tag->str();
    // The version is re-rendered without the tag's 'v', so tag "v1.2.3" looks for
    // "wyrl_1.2.3_<os>_<arch>.tar.gz".
    r.Version = version->String();
    if (const json::Value* assets = rel.find("assets"); assets != nullptr && assets->isArray()) {
      for (const auto& a : assets->items()) {
        const json::Value* name = a.isObject() ? a.find("name") : nullptr;
        const json::Value* url = a.isObject() ? a.find("url") : nullptr;
        if (name == nullptr || url == nullptr || !name->isString() || !url->isString()) continue;
        Asset asset{name->str(), url->str(), 0};
        // Size stays 0 when it is missing or asInt64 gives nothing.
        if (const json::Value* size = a.find("size"); size != nullptr && size->isNumber()) {
          if (auto n = size->asInt64()) asset.Size = *n;
        }
        r.Assets.push_back(std::move(asset));
      }
    }
    // A release lacking the archive for this platform is skipped, even if its version is the
    // highest.
    if (r.Find(AssetName(r.Version, os, arch)) == nullptr) continue;
    // The comparison uses <= 0, so among equal versions the one listed first is kept.
    if (bestVersion && CompareSemVer(*version, *bestVersion) <= 0) continue;
    bestVersion = version;
    best = std::move(r);
  }
  // nullopt with success when no release qualifies; errors come only from a listing that does not
  // parse or an entry that is not an object.
  return best;
}

Result<std::string> ChecksumFor(std::string_view checksums, std::string_view name) {
  std::optional<std::string> found;
  size_t lineNo = 0;
  while (!checksums.empty()) {
    size_t nl = checksums.find('\n');
    std::string_view line = checksums.substr(0, nl);
    checksums = nl == std::string_view::npos ? std::string_view{} : checksums.substr(nl + 1);
    ++lineNo;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // Each line must be 64 hex digits and a space, then an optional second space or '*', then the
    // name. Any malformed line fails the whole file, even one naming another archive.
    std::string_view digest = line.substr(0, std::min<size_t>(64, line.size()));
    std::string_view rest = line.substr(digest.size());
    if (!isHex64(digest) || !rest.starts_with(' ')) {
      return fail("checksums.txt line " + std::to_string(lineNo) + " is not \"<sha256>  <file>\"");
    }
    rest.remove_prefix(1);
    if (rest.starts_with(' ') || rest.starts_with('*')) rest.remove_prefix(1);
    if (rest.empty()) {
      return fail("checksums.txt line " + std::to_string(lineNo) + " names no file");
    }
    if (rest != name) continue;
    // A second entry for the name is an error even when both digests agree.
    if (found) return fail("checksums.txt lists " + std::string(name) + " more than once");
    // The digest is lowercased so callers can compare it against a lowercase hex hash.
    std::string lower(digest);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    found = std::move(lower);
  }
  if (!found) return fail("checksums.txt does not list " + std::string(name));
  return *found;
}

Status CheckSignature(std::string_view publicKeyPEM, std::string_view checksums,
                      const std::optional<std::string>& signature) {
  // With no public key built in, verification is skipped and any signature, or none, passes.
  if (publicKeyPEM.empty()) return {};
  if (!signature) return fail("the release has no checksums.txt.sig and this build requires one");
  if (auto st = crypto::VerifyEd25519(publicKeyPEM, checksums, *signature); !st) {
    return failWrap("checksums.txt.sig", st.error());
  }
  return {};
}

bool VersionOutputNames(std::string_view stdoutText, std::string_view version) {
  // Without a newline the whole output is the first line.
  std::string_view first = stdoutText.substr(0, stdoutText.find('\n'));
  if (first == version) return true;
  // Accepts exactly the version or the version plus " (latest)": "1.2.3 (latest)" matches 1.2.3,
  // while "1.2.3-rc" does not.
  return first.starts_with(version) && first.substr(version.size()) == " (latest)";
}

}  // namespace wyrl::selfupdate
