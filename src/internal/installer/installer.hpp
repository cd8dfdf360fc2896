// How the program was installed, judged from the executable's location.
#pragma once

#include <string>
#include <string_view>

namespace wyrl::installer {

// Where dpkg keeps one "<package>.list" file per installed package, naming
// every path the package put on the system.
inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";

// "npm", "brew", "apt" or "manual". "apt" is an executable in /usr/bin (or
// /bin) that dpkg's database in `dpkgInfoDir` lists as installed by a
// package named after it, such as our Debian package "wyrl".
std::string DetectFromPath(const std::string& path, const std::string& dpkgInfoDir = kDpkgInfoDir);

// DetectFromPath of the running executable; "manual" when unknown.
std::string Detect();

// The package manager that owns the executable of an install method: its
// name for messages and the command that removes the program. Absent (null)
// for a manual install, whose executable is ours to replace and delete.
struct PackageManager {
  std::string_view Name;
  // Shown in the uninstall plan; Homebrew's is shorter than its real one.
  std::string_view PlanCommand;
  std::string_view RemoveCommand;
};
const PackageManager* ManagerOf(std::string_view method);

}  // namespace wyrl::installer
