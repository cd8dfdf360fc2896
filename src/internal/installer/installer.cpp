#include "internal/installer/installer.hpp"

#include <algorithm>
#include <filesystem>

#include "internal/common/fileutil.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::installer {
namespace {

// The directories a Debian package puts programs in. Only an executable
// there is looked up in dpkg's database: the lookup reads file lists, and
// nothing elsewhere should pay for it.
bool inSystemBin(std::string_view path) {
  for (std::string_view dir : {"/usr/bin/", "/bin/"}) {
    if (path.starts_with(dir) && path.find('/', dir.size()) == std::string_view::npos &&
        path.size() > dir.size()) {
      return true;
    }
  }
  return false;
}

bool listNames(const std::string& listFile, std::string_view path) {
  auto text = common::ReadFile(listFile);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (rest.substr(0, nl) == path) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

// Whether dpkg's database says a package named after the executable
// ("wyrl", "wyrl:amd64", "wyrl-cli") installed `path`. Only those packages'
// lists are read: reading every package's list would cost each command tens
// of milliseconds on a hand-copied /usr/bin/wyrl.
bool ownedByDpkg(std::string_view path, const std::string& infoDir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(infoDir, ec);
  if (ec) return false;
  const std::string base(path.substr(path.rfind('/') + 1));
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".list") || !name.starts_with(base)) continue;
    const std::string_view package = std::string_view(name).substr(0, name.size() - 5);
    if (package.size() > base.size() && package[base.size()] != ':' &&
        package[base.size()] != '-') {
      continue;
    }
    if (listNames(entry.path().string(), path)) return true;
  }
  return false;
}

}  // namespace

std::string DetectFromPath(const std::string& path, const std::string& dpkgInfoDir) {
  std::error_code ec;
  std::string resolved = std::filesystem::canonical(path, ec).string();
  if (ec) resolved = path;
  std::replace(resolved.begin(), resolved.end(), '\\', '/');
  if (resolved.find("node_modules") != std::string::npos) return "npm";
  if (resolved.find("/Cellar/") != std::string::npos ||
      resolved.find("/Caskroom/") != std::string::npos) {
    return "brew";
  }
  if (inSystemBin(resolved) && ownedByDpkg(resolved, dpkgInfoDir)) return "apt";
  return "manual";
}

std::string Detect() {
  auto exe = platform::ExecutablePath();
  if (!exe) return "manual";
  return DetectFromPath(*exe);
}

const PackageManager* ManagerOf(std::string_view method) {
  static constexpr PackageManager kNPM{"npm", "npm uninstall -g @wyrlhaven/cli",
                                       "npm uninstall -g @wyrlhaven/cli"};
  static constexpr PackageManager kBrew{"Homebrew", "brew uninstall", "brew uninstall wyrl"};
  static constexpr PackageManager kApt{"apt", "sudo apt remove wyrl", "sudo apt remove wyrl"};
  if (method == "npm") return &kNPM;
  if (method == "brew") return &kBrew;
  if (method == "apt") return &kApt;
  return nullptr;
}

}  // namespace wyrl::installer
