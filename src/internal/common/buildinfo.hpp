// Build-time variables and the process-wide values derived from them at start
// (the entry point applies the build variant before anything reads them).
// Everything is computed once: the values come from the build, ApplyVariant
// adjusts them at start, and readers get references to the same strings.
#pragma once

#include <functional>
#include <string>

#include "internal/errors/errors.hpp"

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
const std::string& UserAgent();

// The staff e-mail domain (without "@"); empty means nobody is staff.
const std::string& StaffEmailDomain();
void SetStaffEmailDomain(std::string domain);

// The maker's web-app host names checked by doctor (comma-separated at build).
const std::string& WebappHosts();

// The GitHub repository ("owner/name") releases are published in.
const std::string& ReleaseRepo();

// The loopback service URL of a development build.
inline constexpr const char* kDevAPIURL = "http://localhost:4000";

// Applies the build variant: "dev" without a built-in service URL talks to
// the loopback stand-in; "docker.compose" reads <install root>/.env.docker
// for the service URL (the override) and puts the data and configuration
// directories in <install root>/.wyrlhaven unless WYRL_WYRLHAVEN_DIR is set.
// The install root is the parent of the executable's directory. Applying it
// again changes nothing more.
Status ApplyVariant(const std::function<Result<std::string>()>& executablePath);

}  // namespace wyrl::buildinfo
