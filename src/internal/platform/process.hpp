// Starting other programs. Always with an argv array (posix_spawnp), never
// through a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::platform {

// The full path of an executable found on $PATH (or the name itself when it
// contains a slash and is executable); nullopt when none.
std::optional<std::string> LookPath(const std::string& name);

// Runs argv, waits, and returns its standard output. A non-zero exit status
// is an error "exit status N" (standard error is passed through).
Result<std::string> RunCapture(const std::vector<std::string>& argv);

// Runs argv (by path, not searched on $PATH) with standard input and error
// on /dev/null and returns at most maxOutput bytes of its standard output.
// A child still running after `limit` is killed and that is an error
// ("timed out after N s"), as is a non-zero exit status.
Result<std::string> RunCaptureWithin(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit, size_t maxOutput = 1 << 20);

// Runs argv with standard output and error discarded and waits for it.
Status RunQuiet(const std::vector<std::string>& argv);

struct DetachOptions {
  std::vector<std::string> extraEnv;   // "KEY=value" entries added to the environment
  std::string outputPath;              // file both output streams append to ("" = /dev/null)
  std::optional<std::string> stdinData;  // written to the child's standard input, then closed
};

// Starts argv in a new session (setsid) and does not wait for it. Returns the
// child's pid.
Result<int> SpawnDetached(const std::vector<std::string>& argv, const DetachOptions& opts);

}  // namespace wyrl::platform
