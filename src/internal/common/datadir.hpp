// The data directory: $WYRL_WYRLHAVEN_DIR when set and not empty, else
// ~/.wyrlhaven. It holds the log, upload-state files, staging directories,
// status-line captures, marker files and the migration lock.
#pragma once

#include <string>

#include "internal/errors/errors.hpp"

namespace wyrl::common {

// The data directory path, not created.
Result<std::string> DataDir();

// The data directory, created (0755, with parents) when missing.
// Fails with "cannot determine home directory: ..." when HOME is unknown.
Result<std::string> EnsureDataDir();

// The data directory path, not created. Ends the process with a message when
// the home directory cannot be determined.
std::string MustWyrlhavenDir();

// The home directory; ends the process when it cannot be determined.
std::string MustHomeDir();

}  // namespace wyrl::common
