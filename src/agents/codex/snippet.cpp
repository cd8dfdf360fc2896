/*
 * Builds the manual-install text: a title, a features block turning hooks on, then one event table
 * per registration holding a single command hook with its quoted command, and the approval notice.
 */
#include "agents/codex/snippet.hpp"

#include "internal/common/strutil.hpp"

namespace wyrl::codex {

std::string ManualSnippet(const std::vector<hooks::HookRegistration>& regs) {
  std::string out = "  Codex (~/.codex/config.toml):\n";
  out += "  [features]\n";
  out += "  hooks = true\n";
  out += "\n";
  for (const hooks::HookRegistration& reg : regs) {
    out += "  [[hooks." + reg.Event + "]]\n";
    out += "\n";
    out += "  [[hooks." + reg.Event + ".hooks]]\n";
    out += "  type = \"command\"\n";
    out += "  command = " + common::Quote(reg.CommandString()) + "\n";
    out += "\n";
  }
  out += kHookTrustNotice;
  return out;
}

}  // namespace wyrl::codex
