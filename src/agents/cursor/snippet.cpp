/*
 * Builds the text of a hand-install hooks.json: a version-1 header, then one line per registration
 * that maps its event to a quoted command entry, then the closing braces.
 */
#include "agents/cursor/snippet.hpp"

#include <fmt/format.h>

#include "internal/common/strutil.hpp"

namespace wyrl::cursor {

// The flat entry layout the installer writes and the check reads.
std::string ManualSnippet(const std::vector<hooks::HookRegistration>& regs) {
  std::string out = "  Cursor (~/.cursor/hooks.json):\n";
  out += "  {\n";
  out += "    \"version\": 1,\n";
  out += "    \"hooks\": {\n";
  for (size_t i = 0; i < regs.size(); ++i) {
    // `{{` and `}}` are fmt's escaped braces. Only the last entry goes without a trailing comma,
    // so the pasted text stays valid JSON.
    out += fmt::format("      {}: [{{\"type\": \"command\", \"command\": {}}}]{}\n",
                       common::Quote(regs[i].Event), common::Quote(regs[i].CommandString()),
                       i + 1 < regs.size() ? "," : "");
  }
  out += "    }\n";
  out += "  }\n";
  return out;
}

}  // namespace wyrl::cursor
