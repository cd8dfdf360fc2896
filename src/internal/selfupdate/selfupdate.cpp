/*
 * Implements the self-update flow declared in selfupdate.hpp on top of the pure rules in
 * release.hpp. lookup fetches the release listing through fetch and hands the body to PickRelease;
 * fetch applies the URL policy, the token rule, redirects and size caps. Check and CheckRemembered
 * only report on the lookup. Update goes further: it takes the lock file, verifiedBinary downloads
 * and checks checksums.txt, its optional signature and the archive, and replaceExecutable installs
 * the unpacked binary. state.json is the shared state: lookup records the latest version there,
 * CheckRemembered reads it back, and MaybeAutoUpdate gates itself on its own timestamp in it.
 */
#include "internal/selfupdate/selfupdate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "internal/archive/archive.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"
#include "internal/platform/process.hpp"
#include "internal/selfupdate/release.hpp"
#include "internal/settings/settings.hpp"
#include "internal/state/state.hpp"

namespace wyrl::selfupdate {

// The Ed25519 public key (PEM) this build checks checksums.txt against;
// empty when the build embeds none.
extern const std::string_view kUpdatePublicKey;

namespace {

// Body caps handed to fetch: 8 MiB for the listing, 1 MiB for checksums.txt, 4 KiB for the
// signature, 512 MiB for the archive and 1024 MiB for the unpacked binary; a truncated body is
// refused rather than used.
constexpr size_t kMaxListing = 8u << 20;
constexpr size_t kMaxChecksums = 1u << 20;
constexpr size_t kMaxSignature = 4u << 10;
constexpr size_t kMaxArchive = 512u << 20;
constexpr size_t kMaxBinary = 1024u << 20;
// Counts redirects, not requests: fetch makes at most kMaxRedirects + 1 = 6 requests before giving
// up.
constexpr int kMaxRedirects = 5;
// 86400 seconds, both the age limit for a remembered lookup and the spacing of automatic attempts.
constexpr int64_t kDay = 24 * 60 * 60;

// Function-local statics, so each client is built once on first use and shared by every later
// call; metadata requests get short limits, and the archive download gets a 15-minute one.
const httpclient::Client& metadataClient() {
  static const httpclient::Client c(httpclient::ClientOptions{
      .Timeout = std::chrono::seconds(30), .ConnectTimeout = std::chrono::seconds(10)});
  return c;
}

const httpclient::Client& downloadClient() {
  static const httpclient::Client c(httpclient::ClientOptions{
      .Timeout = std::chrono::minutes(15), .ConnectTimeout = std::chrono::seconds(15)});
  return c;
}

struct Origin {
  std::string Scheme;
  std::string Host;
  std::string Port;
  bool operator==(const Origin&) const = default;
};

// ASCII-only lowercasing that does not depend on the C locale.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

std::optional<Origin> originOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.Scheme = lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (authority.size() > close + 1 && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.Host = lower(host);
  // The default port is 443 for https and 80 for every other scheme.
  o.Port = port.empty() ? (o.Scheme == "https" ? "443" : "80") : std::string(port);
  return o;
}

// Compared against the already-lowercased host, so "LOCALHOST" matches too; IPv6 loopback is
// written with the brackets that originOf keeps.
bool loopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// HTTPS, or plain HTTP to this machine only.
Status allowedURL(std::string_view url) {
  // Called on every hop of fetch, so a redirect cannot move a download onto plain HTTP to another
  // host.
  auto o = originOf(url);
  if (!o) return fail("not an absolute URL: " + httpclient::RedactURL(url));
  if (o->Scheme == "https") return {};
  if (o->Scheme == "http" && loopbackHost(o->Host)) return {};
  return fail("refusing to download over " + o->Scheme + ": " + httpclient::RedactURL(url));
}

std::string resolveLocation(std::string_view from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  auto o = originOf(from);
  if (!o || !location.starts_with('/') || location.starts_with("//")) return "";
  size_t sep = from.find("://");
  std::string_view authority = from.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return o->Scheme + "://" + std::string(authority) + std::string(location);
}

std::string githubToken() { return platform::GetenvOr("GITHUB_TOKEN"); }

// GETs url, following redirects by hand. The token is sent on the first
// request only, and only when it goes to the API's own origin.
Result<std::string> fetch(const httpclient::Client& client, std::string url,
                          std::string_view accept, size_t maxBytes) {
  // When the base URL has no origin, apiOrigin is nullopt and the token is never sent.
  const auto apiOrigin = originOf(APIBaseURL());
  const std::string token = githubToken();
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (auto st = allowedURL(url); !st) return fail(st.error());
    auto req = httpclient::NewRequest("GET", url, "");
    if (!req) return fail(req.error());
    req->SetHeader("Accept", std::string(accept));
    // Only hop 0 can carry the token, so even a redirect back to the API origin goes without it.
    if (hop == 0 && !token.empty() && apiOrigin && originOf(url) == apiOrigin) {
      req->SetHeader("Authorization", "Bearer " + token);
    }
    // The client enforces the cap; a capped body comes back marked Truncated and is refused below,
    // after the status checks.
    req->MaxResponseBody = maxBytes;
    auto resp = client.Do(*req);
    if (!resp) return fail(resp.error());
    const int status = resp->Status;
    // Each of these codes restarts the loop with the resolved Location, which allowedURL checks
    // again.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      std::string next = resolveLocation(url, resp->GetHeader("Location"));
      if (next.empty()) {
        return fail("GET " + httpclient::RedactURL(url) + ": redirect without a usable Location");
      }
      url = std::move(next);
      continue;
    }
    if (status != 200) {
      return fail("GET " + httpclient::RedactURL(url) + ": unexpected status " +
                  std::to_string(status));
    }
    if (resp->Truncated) {
      return fail("GET " + httpclient::RedactURL(url) + ": larger than " +
                  std::to_string(maxBytes) + " bytes");
    }
    return std::move(resp->Body);
  }
  // Reached only after kMaxRedirects + 1 responses that were all redirects.
  return fail("GET " + httpclient::RedactURL(url) + ": too many redirects");
}

Result<std::optional<Release>> lookup() {
  // One page of up to 100 releases is fetched, and PickRelease chooses among them.
  std::string url = APIBaseURL() + "/repos/" + buildinfo::ReleaseRepo() + "/releases?per_page=100";
  auto body = fetch(metadataClient(), url, "application/vnd.github+json", kMaxListing);
  if (!body) return fail(body.error());
  auto rel = PickRelease(*body, platform::OSName(), platform::ArchName());
  if (!rel) return fail(rel.error());
  (void)state::SetLatestRelease(*rel ? (*rel)->Version : "", common::NowUnix());  // a hint only
  return rel;
}

// False when either version does not parse, so an unreadable version never counts as newer.
bool newerThan(const std::string& latest, const std::string& current) {
  auto l = ParseSemVer(latest), c = ParseSemVer(current);
  return l && c && CompareSemVer(*l, *c) > 0;
}

// Assets are fetched through their API URL, and the octet-stream Accept asks for the raw bytes.
Result<std::string> fetchAsset(const Asset& a, size_t maxBytes, const httpclient::Client& client) {
  return fetch(client, a.URL, "application/octet-stream", maxBytes);
}

// Removes the file at scope end unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  // Called after the rename, when nothing under the temporary name should be removed.
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// The lock lasts as long as the returned descriptor, so the caller must keep it open for the whole
// update. A lock held by another process fails at once rather than waiting.
Result<platform::Fd> takeUpdateLock() {
  auto dir = settings::ConfigDir();
  if (!dir) return fail(dir.error());
  if (auto st = common::MkdirAll(*dir, 0700); !st) return fail(st.error());
  auto fd = platform::Fd::Open(platform::JoinPath(*dir, "update.lock"), O_RDWR | O_CREAT, 0600);
  if (!fd) return fail(fd.error());
  auto got = platform::TryLockExclusive(*fd);
  if (!got) return fail(got.error());
  if (!*got) return fail("another wyrl update is in progress");
  return fd;
}

// The verified binary of the release, read from its platform archive.
Result<std::string> verifiedBinary(const Release& rel) {
  const std::string assetName = AssetName(rel.Version, platform::OSName(), platform::ArchName());
  const Asset* archive = rel.Find(assetName);
  if (archive == nullptr) return fail("release " + rel.Tag + " has no " + assetName);
  const Asset* sums = rel.Find(kChecksumsName);
  if (sums == nullptr) {
    return fail("release " + rel.Tag + " has no checksums.txt: refusing an unverifiable binary");
  }
  // checksums.txt and its signature are fetched and verified before the archive, so a release that
  // fails those checks costs no large download.
  auto sumsText = fetchAsset(*sums, kMaxChecksums, metadataClient());
  if (!sumsText) return failWrap("downloading checksums.txt", sumsText.error());
  std::optional<std::string> signature;
  // The signature is fetched only when a key is embedded; a release without the .sig asset leaves
  // signature as nullopt for CheckSignature to judge.
  if (!kUpdatePublicKey.empty()) {
    if (const Asset* sig = rel.Find(kSignatureName); sig != nullptr) {
      auto sigBytes = fetchAsset(*sig, kMaxSignature, metadataClient());
      if (!sigBytes) return failWrap("downloading checksums.txt.sig", sigBytes.error());
      signature = std::move(*sigBytes);
    }
  }
  if (auto st = CheckSignature(kUpdatePublicKey, *sumsText, signature); !st)
    return fail(st.error());
  auto want = ChecksumFor(*sumsText, assetName);
  if (!want) return fail(want.error());
  auto bytes = fetchAsset(*archive, kMaxArchive, downloadClient());
  if (!bytes) return failWrap("downloading " + assetName, bytes.error());
  // The hash covers the compressed bytes, because checksums.txt lists the archive itself.
  if (crypto::Sha256Hex(*bytes) != *want) {
    return fail("checksum mismatch for " + assetName + ": refusing to install it");
  }
  // The decompressed tar may reach 1024 + 64 = 1088 MiB.
  auto tar = archive::Gunzip(*bytes, kMaxBinary + (64u << 20));
  if (!tar) return failWrap(assetName, tar.error());
  // The archive unpacks into one folder named like itself; releases packed
  // before that held the binary at the top.
  const std::string folder =
      assetName.substr(0, assetName.size() - std::string_view(".tar.gz").size());
  // "wyrl_1.2.3_linux_amd64.tar.gz" gives the folder "wyrl_1.2.3_linux_amd64", so the first lookup
  // is "wyrl_1.2.3_linux_amd64/wyrl". Only an absent entry (an empty optional) triggers the
  // top-level retry; a read error does not.
  auto binary = archive::TarFileContent(*tar, folder + "/wyrl");
  if (binary && !*binary) binary = archive::TarFileContent(*tar, "wyrl");
  if (!binary) return failWrap(assetName, binary.error());
  // An entry that exists but is empty is refused like a missing one.
  if (!*binary || (*binary)->empty()) return fail(assetName + " holds no wyrl binary");
  return std::move(**binary);
}

// Writes the binary beside `exe`, checks that it runs as `version`, and
// renames it over `exe`. The old file is untouched on every failure.
Status replaceExecutable(const std::string& exe, std::string_view binary,
                         const std::string& version) {
  // Six random bytes give a 12-hex-digit suffix. The file sits in the executable's own directory
  // so the final rename stays on one filesystem, where it replaces the target in one step.
  auto rnd = crypto::RandomBytes(6);
  if (!rnd) return fail(rnd.error());
  const std::string tmp =
      platform::JoinPath(platform::DirName(exe), ".wyrl-update-" + crypto::Hex(*rnd));
  // O_EXCL refuses an existing file of that name instead of writing through it.
  auto fd = platform::Fd::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0755);
  if (!fd) return fail(fd.error());
  // From here on, every early return deletes the temporary file.
  RemoveOnExit cleanup(tmp);
  if (auto st = fd->WriteAll(binary); !st) return st;
  // The mode given to open is reduced by the umask, so it is set again explicitly.
  if (::fchmod(fd->get(), 0755) != 0) return fail(platform::ErrnoError("chmod", tmp));
  // Flushed to disk before the test run and the rename.
  if (::fsync(fd->get()) != 0) return fail(platform::ErrnoError("fsync", tmp));
  // Closed before running it, since a file still open for writing may be refused for execution.
  if (auto st = fd->Close(); !st) return st;
  // The new binary must exit within 60 seconds and name the release's version; otherwise the
  // rename is never reached.
  auto out = platform::RunCaptureWithin({tmp, "version"}, std::chrono::seconds(60));
  if (!out) return failWrap("the new binary failed to run", out.error());
  if (!VersionOutputNames(*out, version)) {
    // Only the first line, cut to 80 characters, goes into the error.
    std::string first = out->substr(0, out->find('\n'));
    return fail("the new binary reports version \"" + first.substr(0, 80) + "\", not " + version);
  }
  if (::rename(tmp.c_str(), exe.c_str()) != 0) return fail(platform::ErrnoError("rename", exe));
  cleanup.release();
  return {};
}

}  // namespace

std::string APIBaseURL() {
  std::string base = platform::GetenvOr("WYRL_GITHUB_API_URL");
  if (base.empty()) base = "https://api.github.com";
  while (base.ends_with('/')) base.pop_back();
  return base;
}

Result<CheckResult> Check(const std::string& currentVersion) {
  auto rel = lookup();
  if (!rel) return fail(rel.error());
  // No qualifying release yields Latest "" and Newer false rather than an error.
  if (!*rel) return CheckResult{};
  return CheckResult{(*rel)->Version, newerThan((*rel)->Version, currentVersion)};
}

Result<CheckResult> CheckRemembered(const std::string& currentVersion) {
  const int64_t now = common::NowUnix();
  // The remembered answer is reused only when 0 < checked-at <= now and it is under a day old. A
  // check at 1000 with now at 50000 is 49000 s old and is reused; a future timestamp or a failed
  // state load falls through to a fresh Check.
  if (auto s = state::Load();
      s && s->LatestCheckedAt > 0 && s->LatestCheckedAt <= now && now - s->LatestCheckedAt < kDay) {
    return CheckResult{s->LatestVersion, newerThan(s->LatestVersion, currentVersion)};
  }
  return Check(currentVersion);
}

Result<std::string> Update(const std::string& currentVersion) {
  auto rel = lookup();
  if (!rel) return failWrap("checking for update", rel.error());
  // When nothing is newer, or no release suits this platform, "" is returned without touching the
  // executable.
  if (!*rel || !newerThan((*rel)->Version, currentVersion)) return std::string();
  auto exe = platform::ExecutablePath();
  if (!exe) return failWrap("resolving executable path", exe.error());
  // The lambda scopes the lock: it is held through download, verification and replacement, and
  // released on return before the error is translated.
  Status applied = [&]() -> Status {
    auto lock = takeUpdateLock();
    if (!lock) return fail(lock.error());
    auto binary = verifiedBinary(**rel);
    if (!binary) return fail(binary.error());
    return replaceExecutable(*exe, *binary, (*rel)->Version);
  }();
  if (!applied) {
    // A permission error from any step inside the lambda becomes the sudo hint; every other error
    // is wrapped.
    if (is(applied.error(), platform::kPermissionDenied)) {
      return fail("permission denied — try: sudo wyrl update");
    }
    return failWrap("applying update", applied.error());
  }
  return (*rel)->Version;
}

std::string MaybeAutoUpdate(const std::string& currentVersion) {
  auto s = state::Load();
  // When state cannot be loaded, no attempt is made at all.
  if (!s) return "";
  const int64_t now = common::NowUnix();
  // An UpdateCheckedAt of 0 is always at least a day old, so the first run makes an attempt.
  if (now - s->UpdateCheckedAt < kDay) return "";
  (void)state::SetUpdateCheckedAt(now);  // recorded first: a failing attempt waits a day
  auto updated = Update(currentVersion);
  // Errors and "nothing newer" both return "" without any output.
  if (!updated || updated->empty()) return "";
  logger::Info("auto-updated", "version", *updated);
  std::printf("Updated wyrl to %s\n", updated->c_str());
  std::fflush(stdout);
  return *updated;
}

}  // namespace wyrl::selfupdate
