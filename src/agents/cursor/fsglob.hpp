// Looking Cursor's stores up by conversation id without a shell pattern: an
// id is matched as a literal file or directory name (never as a pattern),
// and only ids that are one plain path element are looked up at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wyrl::cursor {

// True when `name` is one path element naming a file inside its directory:
// not empty, not "." or "..", without "/" or NUL.
bool plainPathElement(std::string_view name);

// One element of a lookup: a literal name, or kAnyName for every entry of
// its directory.
using PathElement = std::optional<std::string>;
inline const PathElement kAnyName = std::nullopt;

// The existing paths root/e1/e2/... (entries of a kAnyName level in byte
// order of names, depth first: the order a glob gives). Unreadable
// directories match nothing.
std::vector<std::string> matchPaths(const std::string& root,
                                    const std::vector<PathElement>& elements);

}  // namespace wyrl::cursor
