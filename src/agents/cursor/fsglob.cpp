/*
 * Expands a lookup made of literal names and any-name levels into the paths that exist under a
 * root, recursing once per element. A literal element is joined on as written, while an any-name
 * level lists its directory and recurses into each entry. A directory that cannot be listed ends
 * only its own branch.
 */
#include "agents/cursor/fsglob.hpp"

#include <sys/stat.h>

#include "internal/common/fileutil.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::cursor {
namespace {

void expand(const std::string& base, const std::vector<PathElement>& elements, size_t at,
            std::vector<std::string>& out) {
  if (at == elements.size()) {
    struct stat st;
    // lstat does not follow a final symlink, so a dangling link still counts as existing.
    if (::lstat(base.c_str(), &st) == 0) out.push_back(base);
    return;
  }
  if (elements[at]) {
    expand(platform::JoinPath(base, *elements[at]), elements, at + 1, out);
    return;
  }
  auto names = common::ListDir(base);
  if (!names) return;
  for (const auto& n : *names) expand(platform::JoinPath(base, n), elements, at + 1, out);
}

}  // namespace

bool plainPathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::string> matchPaths(const std::string& root,
                                    const std::vector<PathElement>& elements) {
  std::vector<std::string> out;
  // An empty root yields no paths at all.
  if (root.empty()) return out;
  expand(root, elements, 0, out);
  return out;
}

}  // namespace wyrl::cursor
