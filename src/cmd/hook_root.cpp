/*
 * Builds the failure results for commands that cannot run, namely a missing or unknown hook
 * provider and an unimplemented command, and decides when the automatic update check is skipped.
 */
#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "internal/common/strutil.hpp"
#include "agents/registry.hpp"
#include "internal/pipeline/provider.hpp"

namespace wyrl::cmd {

Status RunHookRoot(const std::vector<std::string>& args) {
  std::string providers = "Available providers:";
  // Each registry entry adds one line in registry order, with its name padded to 8 columns, so the
  // error always lists the choices.
  for (const auto& p : agents::Registry()) {
    providers += fmt::format("\n  {:<8} {} hook handlers", p.Name, p.DisplayName);
  }
  if (args.empty()) return fail(fmt::format("missing provider\n\n{}", providers));
  return fail(fmt::format("unknown provider {}\n\n{}", common::Quote(args[0]), providers));
}

Status NotImplemented(const Command& cmd) {
  return fail(fmt::format("\"{}\" is not implemented yet in this build", cmd.Path()));
}

bool shouldSkipAutoUpdate(const std::string& version, const std::string& commandPath,
                          const std::string& commandName) {
  if (version == "dev" || version == "docker.compose") return true;
  // Any command path containing "hook" matches, so every hook handler skips the update check.
  if (commandPath.find("hook") != std::string::npos) return true;
  // The migration runs detached, in the background of another command.
  return commandName == "version" || commandName == "update" || commandName == "uninstall" ||
         commandName == "__raw-logs-migration";
}

}  // namespace wyrl::cmd
