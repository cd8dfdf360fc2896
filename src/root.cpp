#include "root.hpp"

namespace wyrl {
int Execute(int, char**) { return 0; }
}  // namespace wyrl
