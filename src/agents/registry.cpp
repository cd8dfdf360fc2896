#include "agents/registry.hpp"

#include <vector>

#include "agents/claude/agent.hpp"
#include "agents/codex/agent.hpp"
#include "agents/cursor/agent.hpp"

namespace wyrl::agents {

pipeline::ProviderTable Registry() {
  static const std::vector<pipeline::Provider> rows = {
      claude::Agent(),
      codex::Agent(),
      cursor::Agent(),
  };
  return rows;
}

std::vector<const pipeline::Provider*> HookFileOrder() {
  const auto rows = Registry();
  return {&rows[0], &rows[2], &rows[1]};
}

}  // namespace wyrl::agents
