// The build tool that produces the prefilter runs without one.
#include <string_view>

namespace wyrl::secretscan {
extern const std::string_view kEmbeddedPrefilter;
const std::string_view kEmbeddedPrefilter;
}  // namespace wyrl::secretscan
