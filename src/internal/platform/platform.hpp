// Operating-system services: home and configuration directories, the running
// executable, environment, host name. POSIX implementations; the rest of the
// program never uses #ifdef.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace wyrl::platform {

// The user's home directory ($HOME, else the password database).
Result<std::string> HomeDir();

// The per-user configuration directory: $XDG_CONFIG_HOME when set (absolute),
// else ~/.config (on macOS ~/Library/Application Support).
Result<std::string> UserConfigDir();

// The value of an environment variable; nullopt when unset.
std::optional<std::string> Getenv(const char* name);
// The value of an environment variable, empty when unset.
std::string GetenvOr(const char* name, std::string_view fallback = "");
void Setenv(const char* name, const std::string& value);

// The machine's host name; empty when it cannot be read.
std::string Hostname();

// The path of the running executable (symbolic links resolved).
Result<std::string> ExecutablePath();

// Joins path elements with "/" (no cleaning).
std::string JoinPath(std::string_view a, std::string_view b);

// The last element of a path ("a/b.c" → "b.c"; no slash: the path itself).
std::string BaseName(std::string_view path);

// The path without its last element ("/a/b" → "/a", "/a" → "/", "b" → ".").
std::string DirName(std::string_view path);

// The path without the extension of its last element ("/d/s.jsonl" → "/d/s";
// a dot in a directory name does not count).
std::string StripExt(std::string_view path);

// Lexical cleaning like Go's filepath.Clean: repeated separators collapse,
// "." and ".." elements resolve, no trailing separator. "" becomes ".".
std::string CleanPath(std::string_view path);

// The canonical path (links, "." and ".." resolved), or nullopt when it
// cannot be resolved (a missing file among them).
std::optional<std::string> RealPath(const std::string& path);

// True when `path` is `root` or lies below it; both canonical.
bool PathWithin(std::string_view path, std::string_view root);

// The operating system and processor this program was built for, named the
// way release files name them ("linux", "darwin"; "amd64", "arm64").
std::string_view OSName();
std::string_view ArchName();

// True when standard input is a terminal.
bool StdinIsTerminal();

// A shared library loaded at run time, for what only some commands need (so
// that the others do not pay for loading it at start-up): its symbols bound
// at once and kept to itself, the library kept for the life of the process.
// The error is the loader's own words.
Result<void*> OpenLibrary(const char* file);

// The address of `name` in a library from OpenLibrary; null when missing.
void* LibrarySymbol(void* library, const char* name);

// Sets `out` to the function `name` of `library`; false when it is missing.
template <class F>
bool LoadSymbol(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(LibrarySymbol(library, name));
  return out != nullptr;
}

}  // namespace wyrl::platform
