#include "internal/detach/detach.hpp"

#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"
#include "internal/platform/process.hpp"

namespace wyrl::detach {

bool IsDetachedChild() { return platform::GetenvOr("WYRL_HOOK_DETACHED") == "1"; }

Status spawnDefault(const std::vector<std::string>& args, const std::string& input) {
  // The running executable itself, so a relative or PATH-found start name
  // cannot resolve to another program.
  auto exe = platform::ExecutablePath();
  if (!exe) return fail(exe.error());
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::DetachOptions opts;
  opts.extraEnv = {"WYRL_HOOK_DETACHED=1"};
  opts.outputPath = logger::LogPath();
  if (!input.empty()) opts.stdinData = input;
  auto pid = platform::SpawnDetached(argv, opts);
  if (!pid) return fail(pid.error());
  return {};
}

}  // namespace wyrl::detach
