#include "internal/credentials/credentials.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::credentials {
namespace {

constexpr const char* kDefaultFile = "credentials.json";

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Result<Credentials> loadFrom(const std::string& path, const Error& notFound) {
  auto text = common::ReadFile(path);
  if (!text) {
    if (is(text.error(), common::kFileNotFound)) return fail(notFound);
    return fail(text.error());
  }
  return Decode(*text);
}

Status writeTo(const std::string& path, const Credentials& c) {
  if (auto r = common::MkdirAll(dirOf(path), 0700); !r) return r;
  return common::WriteFileAtomic(path, Encode(c), 0600);
}

// Holds an exclusive flock on <path>.lock while the action runs.
Status withLock(const std::string& path, const Action& action) {
  if (auto r = common::MkdirAll(dirOf(path), 0700); !r) return r;
  const std::string lockPath = path + ".lock";
  auto lock = platform::Fd::Open(lockPath, O_RDWR | O_CREAT, 0600);
  if (!lock) return fail(lock.error());
  while (::flock(lock->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(common::ErrnoError("lock", lockPath));
  }
  // Closing the descriptor (when `lock` goes away) releases the lock.
  return action();
}

Error profileNotFound(const std::string& profile) {
  return Error("not authenticated for profile " + common::Quote(profile) +
                   " \xe2\x80\x94 run 'wyrl auth-dev --profile " + profile + "'",
               ErrProfileNotAuthenticated);
}

// The profile's file in the configuration directory. The name comes from
// the command line or settings.toml and is inserted into a file name, so a
// path separator (or a NUL) in it is refused rather than followed.
Result<std::string> profilePath(const std::string& profile) {
  if (profile.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return fail("invalid profile name " + common::Quote(profile));
  }
  return resolvePath(profileFileName(profile));
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(common::ErrnoError("remove", path));
  }
  return {};
}

}  // namespace

bool Credentials::ExpiresInLessThan(std::chrono::seconds d) const {
  return common::NowUnix() + d.count() >= ExpiresAt;
}

std::string Encode(const Credentials& c) {
  json::Value v = json::Value::OrderedObject();
  v.set("access_token", json::Value::String(c.AccessToken));
  v.set("refresh_token", json::Value::String(c.RefreshToken));
  v.set("expires_at", json::Value::Int(c.ExpiresAt));
  v.set("email", json::Value::String(c.Email));
  v.set("org_id", json::Value::String(c.OrgID));
  v.set("org_name", json::Value::String(c.OrgName));
  v.set("clerk_domain", json::Value::String(c.ClerkDomain));
  v.set("oauth_client_id", json::Value::String(c.OAuthClientID));
  return json::Encode(v, {.indent = "  "});
}

Result<Credentials> Decode(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return fail(doc.error());
  Credentials c;
  json::RecordDecoder d(*doc, "Credentials");
  d.field("access_token", c.AccessToken)
      .field("refresh_token", c.RefreshToken)
      .field("expires_at", c.ExpiresAt)
      .field("email", c.Email)
      .field("org_id", c.OrgID)
      .field("org_name", c.OrgName)
      .field("clerk_domain", c.ClerkDomain)
      .field("oauth_client_id", c.OAuthClientID);
  if (auto st = d.status(); !st) return fail(st.error());
  return c;
}

Result<std::string> resolvePath(const std::string& fileName) {
  auto dir = settings::ConfigDir();
  if (!dir) return fail(dir.error());
  return platform::JoinPath(*dir, fileName);
}

std::string profileFileName(const std::string& profile) {
  return "credentials-" + profile + ".json";
}

Result<Credentials> Load() {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  return loadFrom(*path, Error(ErrNotAuthenticated));
}

Result<Credentials> LoadProfile(const std::string& profile) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return loadFrom(*path, profileNotFound(profile));
}

Status Save(const Credentials& c) {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  return writeTo(*path, c);
}

Status SaveProfile(const std::string& profile, const Credentials& c) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return writeTo(*path, c);
}

Status SaveLocked(const Credentials& c) {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  return withLock(*path, [&] { return writeTo(*path, c); });
}

Status SaveProfileLocked(const std::string& profile, const Credentials& c) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return withLock(*path, [&] { return writeTo(*path, c); });
}

Status Delete() {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  return removeFile(*path);
}

Status DeleteProfile(const std::string& profile) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return removeFile(*path);
}

Status WithDefaultLock(const Action& action) {
  auto path = resolvePath(kDefaultFile);
  if (!path) return fail(path.error());
  return withLock(*path, action);
}

Status WithProfileLock(const std::string& profile, const Action& action) {
  auto path = profilePath(profile);
  if (!path) return fail(path.error());
  return withLock(*path, action);
}

}  // namespace wyrl::credentials
