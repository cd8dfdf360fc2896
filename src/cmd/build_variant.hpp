// Who counts as staff, decided before the command tree exists.
#pragma once

#include <string>


namespace wyrl::cmd {

// auth-dev exists for staff: the stored e-mail ends with "@" + domain,
// compared byte for byte; an empty domain means nobody is staff.
bool IsStaffEmail(const std::string& email, const std::string& domain);

}  // namespace wyrl::cmd
