// The lines a user can paste into ~/.cursor/hooks.json to install the hooks
// by hand.
#pragma once

#include <string>
#include <vector>

#include "internal/hooks/hooks.hpp"

namespace wyrl::cursor {

// The snippet for these registrations, title line first, two-space indented.
std::string ManualSnippet(const std::vector<hooks::HookRegistration>& regs);

}  // namespace wyrl::cursor
