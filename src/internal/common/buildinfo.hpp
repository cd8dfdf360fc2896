// Build-time variables and the process-wide values derived from them at start
// (the entry point applies the build variant before anything reads them).
#pragma once

#include <string>

namespace wyrl::buildinfo {

// The release number, "dev" for a development build, or "docker.compose".
const std::string& Version();
void SetVersion(std::string v);

// Build time; empty when unknown.
const std::string& BuildTime();

// The service URL used when settings.toml gives none.
const std::string& DefaultAPIURL();
void SetDefaultAPIURL(std::string url);

// The "docker.compose" build's service-URL override; empty when unset. When
// set it wins over api.url of settings.toml.
const std::string& APIURLOverride();
void SetAPIURLOverride(std::string url);

// "wyrl/" + version, the User-Agent of every request to the service.
std::string UserAgent();

// The staff e-mail domain (without "@"); empty means nobody is staff.
const std::string& StaffEmailDomain();
void SetStaffEmailDomain(std::string domain);

// The maker's web-app host names checked by doctor (comma-separated at build).
const std::string& WebappHosts();

// The GitHub repository ("owner/name") releases are published in.
const std::string& ReleaseRepo();

// The loopback service URL of a development build.
inline constexpr const char* kDevAPIURL = "http://localhost:4000";

}  // namespace wyrl::buildinfo
