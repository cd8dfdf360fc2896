#include "internal/common/buildinfo.hpp"

#ifndef WYRL_BUILD_VERSION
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
struct Values {
  std::string version = WYRL_BUILD_VERSION;
  std::string buildTime = WYRL_BUILD_TIME;
  std::string defaultAPIURL = WYRL_BUILD_DEFAULT_API_URL;
  std::string apiURLOverride;
  std::string staffDomain = WYRL_BUILD_STAFF_EMAIL_DOMAIN;
  std::string webappHosts = WYRL_BUILD_WEBAPP_HOSTS;
  std::string releaseRepo = WYRL_BUILD_RELEASE_REPO;
};
Values& values() {
  static Values v;
  return v;
}
}  // namespace

const std::string& Version() { return values().version; }
void SetVersion(std::string v) { values().version = std::move(v); }
const std::string& BuildTime() { return values().buildTime; }
const std::string& DefaultAPIURL() { return values().defaultAPIURL; }
void SetDefaultAPIURL(std::string url) { values().defaultAPIURL = std::move(url); }
const std::string& APIURLOverride() { return values().apiURLOverride; }
void SetAPIURLOverride(std::string url) { values().apiURLOverride = std::move(url); }
std::string UserAgent() { return "wyrl/" + values().version; }
const std::string& StaffEmailDomain() { return values().staffDomain; }
void SetStaffEmailDomain(std::string domain) { values().staffDomain = std::move(domain); }
const std::string& WebappHosts() { return values().webappHosts; }
const std::string& ReleaseRepo() { return values().releaseRepo; }

}  // namespace wyrl::buildinfo
