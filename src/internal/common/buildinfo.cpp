/*
 * Keeps the build's values in one function-local Values object, created on the first accessor call
 * from the compile-time macros and the stamped version section. Accessors return references into
 * it and setters overwrite its fields; SetVersion also rebuilds the User-Agent. ApplyVariant
 * rewrites the service URL fields and may set WYRL_WYRLHAVEN_DIR according to the version string,
 * so it must run before code reads them.
 */
#include "internal/common/buildinfo.hpp"

#include <string_view>

#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/platform/platform.hpp"

#ifndef WYRL_BUILD_VERSION
// Each of these macros falls back to a default when the build defines none.
#define WYRL_BUILD_VERSION "dev"
#endif
#ifndef WYRL_BUILD_TIME
#define WYRL_BUILD_TIME ""
#endif
#ifndef WYRL_BUILD_DEFAULT_API_URL
#define WYRL_BUILD_DEFAULT_API_URL ""
#endif
#ifndef WYRL_BUILD_STAFF_EMAIL_DOMAIN
#define WYRL_BUILD_STAFF_EMAIL_DOMAIN ""
#endif
#ifndef WYRL_BUILD_WEBAPP_HOSTS
#define WYRL_BUILD_WEBAPP_HOSTS ""
#endif
#ifndef WYRL_BUILD_RELEASE_REPO
#define WYRL_BUILD_RELEASE_REPO "wyrlhaven/cli"
#endif

namespace wyrl::buildinfo {
namespace {

// The version lives in a section of its own, NUL-padded to a fixed size, so
// that release packaging can stamp it into a finished binary (objcopy
// --update-section .wyrl_version=<file of the same size>) instead of
// compiling everything again for each version. The reads are volatile: the
// compiler must not fold in the value it saw at compile time.
constexpr size_t kVersionStampSize = 64;
__attribute__((section(".wyrl_version"),
               used)) volatile const char kVersionStamp[kVersionStampSize] = WYRL_BUILD_VERSION;

// Reads bytes up to the first NUL, or all 64 when there is none; the volatile array makes each
// byte a real read of the section. An empty stamp reads as "dev".
std::string stampedVersion() {
  std::string v;
  for (size_t i = 0; i < kVersionStampSize && kVersionStamp[i] != '\0'; ++i) v += kVersionStamp[i];
  return v.empty() ? std::string("dev") : v;
}

// userAgent is declared after version, so its initializer sees the stamped version.
struct Values {
  std::string version = stampedVersion();
  std::string buildTime = WYRL_BUILD_TIME;
  std::string defaultAPIURL = WYRL_BUILD_DEFAULT_API_URL;
  std::string apiURLOverride;
  std::string staffDomain = WYRL_BUILD_STAFF_EMAIL_DOMAIN;
  std::string webappHosts = WYRL_BUILD_WEBAPP_HOSTS;
  std::string releaseRepo = WYRL_BUILD_RELEASE_REPO;
  std::string userAgent = "wyrl/" + version;
};
// Built once, on the first call, as a function-local static.
Values& values() {
  static Values v;
  return v;
}
}  // namespace

const std::string& Version() { return values().version; }
void SetVersion(std::string v) {
  values().version = std::move(v);
  values().userAgent = "wyrl/" + values().version;
}
const std::string& BuildTime() { return values().buildTime; }
const std::string& DefaultAPIURL() { return values().defaultAPIURL; }
void SetDefaultAPIURL(std::string url) { values().defaultAPIURL = std::move(url); }
const std::string& APIURLOverride() { return values().apiURLOverride; }
void SetAPIURLOverride(std::string url) { values().apiURLOverride = std::move(url); }
const std::string& UserAgent() { return values().userAgent; }
const std::string& StaffEmailDomain() { return values().staffDomain; }
void SetStaffEmailDomain(std::string domain) { values().staffDomain = std::move(domain); }
const std::string& WebappHosts() { return values().webappHosts; }
const std::string& ReleaseRepo() { return values().releaseRepo; }

Status ApplyVariant(const std::function<Result<std::string>()>& executablePath) {
  Values& v = values();
  // Only a "dev" build with no built-in URL gets kDevAPIURL; a URL already set through
  // SetDefaultAPIURL is kept.
  if (v.version == "dev" && v.defaultAPIURL.empty()) v.defaultAPIURL = kDevAPIURL;
  if (v.version != "docker.compose") return {};
  auto exe = executablePath();
  if (!exe) return failWrap("resolving executable path", exe.error());
  // Two DirName steps: "/opt/wyrl/bin/wyrl" gives the install root "/opt/wyrl".
  const std::string root = platform::DirName(platform::DirName(*exe));
  // A .env.docker that cannot be read is not an error; the URLs stay as they were.
  if (auto env = common::ReadFile(platform::JoinPath(root, ".env.docker")); env) {
    constexpr std::string_view kKey = "DOCKER_COMPOSE_BACKEND_URL=";
    for (std::string_view line : common::SplitLines(*env)) {
      const std::string_view t = common::TrimSpace(line);
      if (t.starts_with(kKey)) {
        v.defaultAPIURL = std::string(t.substr(kKey.size()));
        v.apiURLOverride = v.defaultAPIURL;
        break;
      }
    }
  }
  // The directory is created before the variable is set, so the data-directory lookups land in
  // <root>/.wyrlhaven.
  if (!platform::Getenv("WYRL_WYRLHAVEN_DIR")) {
    const std::string dir = platform::JoinPath(root, ".wyrlhaven");
    if (auto r = common::MkdirAll(dir, 0755); !r) return failWrap("creating " + dir, r.error());
    platform::Setenv("WYRL_WYRLHAVEN_DIR", dir);
  }
  return {};
}

}  // namespace wyrl::buildinfo
