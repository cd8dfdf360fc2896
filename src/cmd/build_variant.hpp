// Start-up decisions taken before the command tree exists: the build
// variants and who counts as staff.
#pragma once

#include <functional>
#include <string>

#include "internal/errors/errors.hpp"

namespace wyrl::cmd {

// "dev" without a built-in service URL talks to the loopback stand-in;
// "docker.compose" reads <install root>/.env.docker for the service URL (the
// override) and puts the data and configuration directories in
// <install root>/.wyrlhaven unless WYRL_WYRLHAVEN_DIR is set. The install
// root is the parent of the executable's directory.
Status ApplyBuildVariant(const std::function<Result<std::string>()>& executablePath);

// auth-dev exists for staff: the stored e-mail ends with "@" + domain,
// compared byte for byte; an empty domain means nobody is staff.
bool IsStaffEmail(const std::string& email, const std::string& domain);

}  // namespace wyrl::cmd
