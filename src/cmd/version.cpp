/*
 * Prints the running version. A "docker.compose" build also shows the git branch, the worktree
 * folder, the build time and the current UTC time. A "dev" build prints the bare version. Any
 * other build adds the verdict of the remembered update check, or nothing extra when that check
 * fails.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/commands.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/selfupdate/selfupdate.hpp"

namespace wyrl::cmd {
namespace {

// Runs git with args and returns its output with surrounding space trimmed; a missing git binary
// or a failed run becomes an error naming the git command.
Result<std::string> gitOutput(const std::vector<std::string>& args) {
  if (!platform::LookPath("git")) return fail("git binary is not available");
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::RunCapture(argv);
  if (!out) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return failWrap("git " + joined, out.error());
  }
  return std::string(common::TrimSpace(*out));
}

std::string nowMillisUTC() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char ms[32];
  // Milliseconds come from the nanoseconds, zero-padded: 5000000 ns gives ".005Z".
  std::snprintf(ms, sizeof ms, ".%03ldZ", ts.tv_nsec / 1000000);
  return common::FormatUTC(ts.tv_sec, "%Y-%m-%dT%H:%M:%S") + ms;
}

}  // namespace

Status PrintVersion() {
  const std::string& v = buildinfo::Version();
  if (v == "docker.compose") {
    auto branch = gitOutput({"rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch) {
      // Git errors are printed, but the command still succeeds.
      std::fprintf(stderr, "Error: %s\n", branch.error().message().c_str());
      return {};
    }
    auto top = gitOutput({"rev-parse", "--show-toplevel"});
    if (!top) {
      std::fprintf(stderr, "Error: %s\n", top.error().message().c_str());
      return {};
    }
    std::string worktree = *top;
    // Only the last path element of the top-level directory is shown.
    if (auto slash = worktree.find_last_of('/'); slash != std::string::npos) {
      worktree = worktree.substr(slash + 1);
    }
    const std::string& built = buildinfo::BuildTime();
    std::printf("Version:  %s\nBranch:   %s\nWorktree: %s\nBuilt:    %s\nNow:      %s\n", v.c_str(),
                branch->c_str(), worktree.c_str(), built.empty() ? "(unknown)" : built.c_str(),
                nowMillisUTC().c_str());
    return {};
  }
  if (v == "dev") {
    std::printf("%s\n", v.c_str());
    return {};
  }
  // A failed check is not an error: the bare version is printed.
  auto check = selfupdate::CheckRemembered(v);
  if (!check) {
    std::printf("%s\n", v.c_str());
  } else if (check->Newer) {
    std::printf("%s\nNew version available: %s\nRun wyrl update to update\n", v.c_str(),
                check->Latest.c_str());
  } else {
    std::printf("%s (latest)\n", v.c_str());
  }
  return {};
}

}  // namespace wyrl::cmd
