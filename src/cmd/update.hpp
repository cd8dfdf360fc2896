// `wyrl update` and the automatic update of the pre-run.
#pragma once

#include <string>

#include "internal/errors/errors.hpp"

namespace wyrl::cmd {

// `wyrl update [--check]` for the running version.
Status RunUpdate(bool checkOnly);

// The pre-run's automatic update once the skip rules let it through: the
// daily attempt, and the example settings rewritten for a new version.
void AutoUpdate(const std::string& version);

}  // namespace wyrl::cmd
