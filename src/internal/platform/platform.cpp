/*
 * Wraps POSIX and C library calls for the home and configuration directories, environment
 * variables, host name, running executable, run-time library loading and canonical paths, and does
 * plain string work on slash-separated paths. On macOS UserConfigDir builds on HomeDir; elsewhere
 * it reads $XDG_CONFIG_HOME and $HOME itself, without the password-database fallback. The path
 * helpers (JoinPath through CleanPath, PathWithin) never touch the file system; only
 * ExecutablePath and RealPath ask the system about paths.
 */
#include "internal/platform/platform.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace wyrl::platform {

// A set but empty $HOME counts as unset. The password-database lookup uses a fixed 16384-byte
// buffer for the entry's strings, and any failure, missing entry or empty directory falls through
// to the error.
Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr && *res->pw_dir != '\0') {
    return std::string(res->pw_dir);
  }
  return fail("$HOME is not defined");
}

Result<std::string> UserConfigDir() {
#if defined(__APPLE__)
  auto home = HomeDir();
  if (!home) return fail(home.error());
  return JoinPath(*home, "Library/Application Support");
#else
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    // A relative value is an error rather than a reason to fall back to $HOME.
    if (x[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(x);
  }
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return JoinPath(h, ".config");
#endif
}

// Unlike GetenvOr, this tells a variable set to "" (an empty string) apart from an unset one.
std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string GetenvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string(fallback) : std::string(v);
}

// The final 1 makes setenv replace any value already set.
void Setenv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::string Hostname() {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
  // stays NUL even when the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

std::string_view OSName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  // Reads the /proc/self/exe link, so the result is read_symlink's error wherever that link cannot
  // be read.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  // Linux marks a binary replaced on disk (for example by an update) this way.
  std::string s = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  // Only one leading slash of b is dropped: "/x/" and "/y" give "/x/y".
  out.append(b.front() == '/' ? b.substr(1) : b);
  return out;
}

std::string BaseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string StripExt(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/d.x/s" has slash 4 and dot 2, so it
  // comes back unchanged.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::string(path);
  }
  return std::string(path.substr(0, dot));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the previous element unless that is itself "..". In a relative path it is
      // kept: "a/../../b" gives "../b". At the root it is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

Result<void*> OpenLibrary(const char* file) {
  // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at its first
  // call; RTLD_LOCAL keeps the library's symbols from satisfying libraries loaded later.
  void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? why : "not found");
  }
  return library;
}

void* LibrarySymbol(void* library, const char* name) { return ::dlsym(library, name); }

std::optional<std::string> RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it is copied and then
  // released with free.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool PathWithin(std::string_view path, std::string_view root) {
  // The separator check keeps sibling prefixes out: "/a/bc" is not within "/a/b". The root "/"
  // holds every absolute path.
  if (root == "/") return path.starts_with('/');
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace wyrl::platform
