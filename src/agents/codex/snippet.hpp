// The lines a user can paste into ~/.codex/config.toml to install the hooks
// by hand, and the notice that Codex runs them only once the user approves
// them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/hooks/hooks.hpp"

namespace wyrl::codex {

// Printed after the hooks are installed or shown for manual installation.
inline constexpr std::string_view kHookTrustNotice =
    "\n"
    "  ACTION REQUIRED FOR CODEX HOOKS\n"
    "  Open Codex, run /hooks, and approve the Wyrlhaven hooks.\n"
    "  Codex will not run these hooks until you approve them there.\n";

// The snippet for these registrations, title line first, two-space
// indented, the approval notice last.
std::string ManualSnippet(const std::vector<hooks::HookRegistration>& regs);

}  // namespace wyrl::codex
