/*
 * Keeps the build's agents in one static table, built on the first call and in run order, and
 * derives from it the order for walking hook files and the lookup of an agent by a hook file's
 * name.
 */
#include "agents/registry.hpp"

#include <string>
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
  // Picks rows by position in the Registry table, where 0 is Claude Code, 1 Codex and 2 Cursor, so
  // the table needs at least three rows.
  std::vector<const pipeline::Provider*> out = {&rows[0], &rows[2], &rows[1]};
  for (size_t i = 3; i < rows.size(); ++i) out.push_back(&rows[i]);
  return out;
}

const pipeline::Provider* ForHookFile(const hooks::Provider& file) {
  const std::string name = file.Name();
  for (const pipeline::Provider& p : Registry()) {
    if (p.DisplayName == name) return &p;
  }
  return nullptr;
}

}  // namespace wyrl::agents
