// The lines a user can paste into ~/.claude/settings.json to install the
// hooks by hand.
#pragma once

#include <string>
#include <vector>

#include "internal/hooks/hooks.hpp"

namespace wyrl::claude {

// The snippet for these registrations, title line first, two-space indented.
std::string ManualSnippet(const std::vector<hooks::HookRegistration>& regs);

}  // namespace wyrl::claude
