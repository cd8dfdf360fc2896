// Small file helpers with the program's error conventions.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::common {

// The file (or directory) does not exist.
inline constexpr Sentinel kFileNotFound{"no such file or directory"};

// Reads a whole file. A missing file fails with kFileNotFound (message
// "open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

// True when the path exists (any type, links followed).
bool Exists(const std::string& path);

// The names in a directory (without "." and ".."), sorted in byte order. A
// missing directory fails with kFileNotFound.
Result<std::vector<std::string>> ListDir(const std::string& dir);

// Creates the directory and missing parents; new directories get `mode`
// (less the umask). Existing directories are left as they are.
Status MkdirAll(const std::string& path, mode_t mode);

// Writes data to a temporary file in the same directory, then renames it over
// path, so a reader never sees half a file. The file gets exactly `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes (creating or truncating) a file with `mode` for a new file.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// "<op> <path>: <strerror(errno)>" for the current errno; ENOENT carries
// kFileNotFound.
Error ErrnoError(std::string_view op, const std::string& path);

}  // namespace wyrl::common
