/*
 * Resolves the data directory from WYRL_WYRLHAVEN_DIR, else from the home directory plus
 * .wyrlhaven. The Result forms report failures; the Must forms print to stderr and exit with
 * status 1.
 */
#include "internal/common/datadir.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/platform/platform.hpp"

namespace wyrl::common {

Result<std::string> DataDir() {
  if (auto d = platform::GetenvOr("WYRL_WYRLHAVEN_DIR"); !d.empty()) return d;
  auto home = platform::HomeDir();
  if (!home) return failWrap("cannot determine home directory", home.error());
  return platform::JoinPath(*home, ".wyrlhaven");
}

Result<std::string> EnsureDataDir() {
  auto dir = DataDir();
  if (!dir) return dir;
  std::error_code ec;
  // create_directories also succeeds when the directory already exists, so repeated calls are
  // harmless.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail("mkdir " + *dir + ": " + ec.message());
  return dir;
}

std::string MustHomeDir() {
  auto home = platform::HomeDir();
  if (!home) {
    std::fprintf(stderr, "cannot determine home directory: %s\n", home.error().message().c_str());
    std::exit(1);
  }
  return *home;
}

std::string MustWyrlhavenDir() {
  if (auto d = platform::GetenvOr("WYRL_WYRLHAVEN_DIR"); !d.empty()) return d;
  return platform::JoinPath(MustHomeDir(), ".wyrlhaven");
}

}  // namespace wyrl::common
