/*
 * Decides who is staff from the suffix of an e-mail.
 */
#include "cmd/build_variant.hpp"

namespace wyrl::cmd {

bool IsStaffEmail(const std::string& email, const std::string& domain) {
  return !domain.empty() && email.ends_with("@" + domain);
}

}  // namespace wyrl::cmd
