#include "internal/installer/installer.hpp"

#include <algorithm>
#include <filesystem>

#include "internal/platform/platform.hpp"

namespace wyrl::installer {

std::string DetectFromPath(const std::string& path) {
  std::error_code ec;
  std::string resolved = std::filesystem::canonical(path, ec).string();
  if (ec) resolved = path;
  std::replace(resolved.begin(), resolved.end(), '\\', '/');
  if (resolved.find("node_modules") != std::string::npos) return "npm";
  if (resolved.find("/Cellar/") != std::string::npos ||
      resolved.find("/Caskroom/") != std::string::npos) {
    return "brew";
  }
  return "manual";
}

std::string Detect() {
  auto exe = platform::ExecutablePath();
  if (!exe) return "manual";
  return DetectFromPath(*exe);
}

}  // namespace wyrl::installer
