// How the program was installed, judged from the executable's location.
#pragma once

#include <string>

namespace wyrl::installer {

// "npm", "brew" or "manual".
std::string DetectFromPath(const std::string& path);

// DetectFromPath of the running executable; "manual" when unknown.
std::string Detect();

}  // namespace wyrl::installer
