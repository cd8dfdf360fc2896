// The build tool that derives the prefilter and the rule set runs without
// either.
#include <string_view>

namespace wyrl::secretscan {
extern const std::string_view kEmbeddedPrefilter;
const std::string_view kEmbeddedPrefilter;
}  // namespace wyrl::secretscan

namespace wyrl::gitleaks {
extern const std::string_view kEmbeddedRuleSet;
const std::string_view kEmbeddedRuleSet;
}  // namespace wyrl::gitleaks
