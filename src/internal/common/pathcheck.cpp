#include "internal/common/pathcheck.hpp"

#include <sys/stat.h>

#include "internal/common/fileutil.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::common {

std::string TranscriptPathRejection(const std::string& path, std::span<const std::string> roots,
                                    std::string_view where) {
  const auto real = platform::RealPath(path);
  struct stat st;
  if (!real || ::stat(real->c_str(), &st) != 0) return "transcript_path file not found: " + path;
  if (!S_ISREG(st.st_mode)) return "transcript_path is not a regular file: " + path;
  for (const auto& dir : roots) {
    const auto root = platform::RealPath(dir);
    // Below the root: a root that is itself a file is no folder to read from.
    if (root && *real != *root && platform::PathWithin(*real, *root)) return "";
  }
  return "transcript_path is outside " + std::string(where) + ": " + path;
}

ListedFile CheckListedFile(const std::string& path, const std::string& root) {
  struct stat st;
  if (!LstatRemembered(path, st)) return ListedFile::Gone;
  if (S_ISLNK(st.st_mode)) {
    const auto target = platform::RealPath(path);
    if (!target || !platform::PathWithin(*target, root)) return ListedFile::LinkLeadsOut;
    if (::stat(target->c_str(), &st) != 0) return ListedFile::Gone;
  }
  return S_ISREG(st.st_mode) ? ListedFile::Regular : ListedFile::NotRegular;
}

}  // namespace wyrl::common
