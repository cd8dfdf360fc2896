// `wyrl uninstall`: removes the hooks, the configuration and state files and
// the executable. The configuration directory may be one the user named
// (WYRL_WYRLHAVEN_DIR, possibly the home directory itself), so only the
// program's own files are deleted there, and the directory goes only when
// nothing else is left in it and it is not the home directory or one of its
// ancestors.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/registry.hpp"
#include "cmd/commands.hpp"
#include "cmd/output.hpp"
#include "cmd/setup_hooks.hpp"
#include "internal/auth/auth.hpp"
#include "internal/common/datadir.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/installer/installer.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/pipeline/migration.hpp"
#include "internal/pipeline/provider.hpp"
#include "internal/platform/platform.hpp"
#include "internal/settings/settings.hpp"

namespace wyrl::cmd {
namespace {

Error errnoError(int err) { return Error(std::strerror(err)); }

// Files the program writes in the configuration directory.
constexpr std::array kConfigFiles = {
    "settings.toml",    "settings.example.toml", "state.json", "state.json.lock",
    "credentials.json", "credentials.json.lock", "update.lock"};

// Files the program writes in the data directory: the log, the migration
// lock and what each agent declares.
const std::vector<std::string>& dataFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out = {"wyrl.log", "wyrl.log.1", pipeline::kMigrationLockName};
    for (const pipeline::Provider& p : agents::Registry()) {
      for (std::string& f : pipeline::DataFileNames(p)) out.push_back(std::move(f));
    }
    return out;
  }();
  return files;
}

// "credentials-<profile>.json" and its lock file.
bool isProfileCredentials(std::string_view name) {
  if (name.ends_with(".lock")) name.remove_suffix(5);
  return name.size() > std::string_view("credentials-.json").size() &&
         name.starts_with("credentials-") && name.ends_with(".json");
}

bool isOwnPlainName(std::string_view name, bool withData) {
  for (const char* f : kConfigFiles) {
    if (name == f) return true;
  }
  if (isProfileCredentials(name)) return true;
  if (!withData) return false;
  for (const std::string& f : dataFiles()) {
    if (name == f) return true;
  }
  return false;
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char ch : s) {
    if (!pred(ch)) return false;
  }
  return !s.empty();
}

// Temporary files of an interrupted atomic write: ".<own>.tmp-XXXXXX" and
// "<own>.<pid>.tmp".
bool isOwnTemporary(std::string_view name, bool withData) {
  if (name.starts_with(".")) {
    const auto mark = name.rfind(".tmp-");
    if (mark != std::string_view::npos && mark > 1 && name.size() - mark == 11 &&
        allOf(name.substr(mark + 5),
              [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; }) &&
        isOwnPlainName(name.substr(1, mark - 1), withData)) {
      return true;
    }
  }
  if (name.ends_with(".tmp")) {
    std::string_view rest = name.substr(0, name.size() - 4);
    const auto dot = rest.rfind('.');
    if (dot != std::string_view::npos &&
        allOf(rest.substr(dot + 1), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
        isOwnPlainName(rest.substr(0, dot), withData)) {
      return true;
    }
  }
  return false;
}

// Directories of the data directory that hold only the program's files,
// relative to it: the staged uploads and what each agent declares. Their
// parents (an agent's own folder) are removed only when they end up empty.
std::vector<std::string> dataDirs() {
  std::vector<std::string> out = {filestate::kStagingDirName};
  for (const pipeline::Provider& p : agents::Registry()) {
    for (std::string_view d : p.DataDirs) out.emplace_back(d);
  }
  return out;
}

// A profile's credentials file is named like files of other programs might
// be ("credentials-aws.json"), so in a directory the user named it is taken
// only when its content is a stored login: a JSON object with nothing but
// the login's fields. Its lock file is always empty.
bool isStoredLoginFile(const std::string& path, std::string_view name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (name.ends_with(".lock")) return st.st_size == 0;
  if (st.st_size > 64 * 1024) return false;
  auto text = common::ReadFile(path);
  if (!text) return false;
  auto doc = json::Parse(*text);
  if (!doc || !doc->isObject() || doc->find("refresh_token") == nullptr) return false;
  static constexpr std::array kFields = {"access_token", "refresh_token",  "expires_at",
                                         "email",        "org_id",         "org_name",
                                         "clerk_domain", "oauth_client_id"};
  for (const auto& entry : doc->entries()) {
    if (std::find(kFields.begin(), kFields.end(), entry.key) == kFields.end()) return false;
  }
  return true;
}

// Removes one path (a directory with everything below it); absence is fine.
Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

// The directory itself may go only when the program could have made it:
// never the home directory or one of its ancestors (the root included).
bool mayRemoveDirectory(const std::string& dir) {
  auto home = platform::HomeDir();
  if (!home) return false;
  const auto realDir = platform::RealPath(dir);
  const auto realHome = platform::RealPath(*home);
  if (!realDir || !realHome) return false;
  return !platform::PathWithin(*realHome, *realDir);
}

bool isEmptyDir(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) && !ec;
}

// Revokes every login stored in the directory at the identity provider, so
// that a copy of the files made before the uninstall is worth nothing.
// Best effort: a provider that cannot be reached leaves a warning only.
void revokeStoredLogins(const std::string& dir) {
  std::vector<std::pair<std::string, credentials::Credentials>> logins;
  if (auto c = credentials::Load(); c) logins.emplace_back("", std::move(*c));
  if (auto names = common::ListDir(dir); names) {
    for (const std::string& name : *names) {
      if (!isProfileCredentials(name) || name.ends_with(".lock") ||
          !isStoredLoginFile(platform::JoinPath(dir, name), name)) {
        continue;
      }
      const std::string profile = name.substr(12, name.size() - 12 - 5);
      if (auto c = credentials::LoadProfile(profile); c)
        logins.emplace_back(profile, std::move(*c));
    }
  }
  if (logins.empty()) return;
  out("Revoking stored logins...\n");
  // An identity provider that does not answer must not hold up the removal.
  const auto previous = httpclient::ProcessDeadline();
  httpclient::SetProcessDeadline(
      std::min(previous, std::chrono::steady_clock::now() + std::chrono::seconds(15)));
  for (const auto& [profile, c] : logins) {
    const std::string who =
        profile.empty() ? c.Email : c.Email + " (profile " + common::Quote(profile) + ")";
    if (auto r = auth::RevokeToken(c.ClerkDomain, c.OAuthClientID, c.RefreshToken); !r) {
      logger::Warn("token revocation during uninstall failed", "profile", profile, "err",
                   r.error());
      errOut("  warning: could not revoke the login of {}: {}\n", who, r.error().message());
    } else {
      out("  Revoked the login of {}\n", who);
    }
  }
  httpclient::SetProcessDeadline(previous);
  out("\n");
}

}  // namespace

bool isWyrlhavenEntry(std::string_view name, bool withData) {
  return isOwnPlainName(name, withData) || isOwnTemporary(name, withData);
}

Status removeWyrlhavenDir(const std::string& path, bool withData) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      out("  {} (already gone)\n", path);
      return {};
    }
    errOut("  warning: could not stat {}: {}\n", path, std::strerror(err));
    return failWrap("stat " + path, errnoError(err));
  }
  if (!S_ISDIR(st.st_mode)) {
    errOut("  warning: could not remove {}: not a directory\n", path);
    return fail("remove " + path + ": not a directory");
  }

  std::optional<Error> first;
  auto removeOne = [&](const std::string& target, const Status& r) {
    if (r) return;
    errOut("  warning: could not remove {}: {}\n", target, r.error().message());
    if (!first) first = wrap("remove " + target, r.error());
  };

  auto names = common::ListDir(path);
  if (!names) {
    errOut("  warning: could not remove {}: {}\n", path, names.error().message());
    return failWrap("remove " + path, names.error());
  }
  for (const std::string& name : *names) {
    if (!isWyrlhavenEntry(name, withData)) continue;
    const std::string target = platform::JoinPath(path, name);
    if (isProfileCredentials(name) && !isStoredLoginFile(target, name)) continue;
    Status r;
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) r = fail(errnoError(errno));
    removeOne(target, r);
  }
  if (withData) {
    for (const std::string& rel : dataDirs()) {
      const std::string target = platform::JoinPath(path, rel);
      removeOne(target, removeTree(target));
      const std::string parent = platform::DirName(target);
      if (parent != platform::CleanPath(path) && isEmptyDir(parent)) (void)::rmdir(parent.c_str());
    }
  }
  if (first) return fail(*first);

  if (!isEmptyDir(path)) {
    out("  Deleted wyrl's files from {}; kept the directory, which holds other files\n", path);
    return {};
  }
  struct stat link {};
  if (!mayRemoveDirectory(path) || (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
    out("  Deleted wyrl's files from {}; kept the directory itself\n", path);
    return {};
  }
  if (::rmdir(path.c_str()) != 0) {
    const int err = errno;
    errOut("  warning: could not remove {}: {}\n", path, std::strerror(err));
    return failWrap("remove " + path, errnoError(err));
  }
  out("  Deleted {}\n", path);
  return {};
}

Status RunUninstall(bool yes) { return RunUninstall(yes, installer::Detect()); }

Status RunUninstall(bool yes, const std::string& method) {
  auto dir = settings::ConfigDir();
  if (!dir) return failWrap("resolving Wyrlhaven config directory", dir.error());
  std::optional<std::string> exe;
  std::optional<Error> exeError;
  if (auto p = platform::ExecutablePath(); p) {
    exe = platform::RealPath(*p).value_or(*p);
  } else {
    exeError = p.error();
  }

  out("This will remove Wyrlhaven from your system:\n");
  out("  \u2022 wyrl hooks from Claude Code, Codex, and Cursor configs\n");
  out("  \u2022 Wyrlhaven config/state directory: {}\n", *dir);
  const installer::PackageManager* manager = installer::ManagerOf(method);
  if (manager != nullptr) {
    out("  \u2022 wyrl binary: managed by {} (run {} to remove it)\n", manager->Name,
        manager->PlanCommand);
  } else if (!exe) {
    out("  \u2022 wyrl binary: (could not resolve path)\n");
  } else {
    out("  \u2022 wyrl binary: {}\n", *exe);
  }
  out("\n");

  if (!yes) {
    out("Continue? [y/N]: ");
    const std::string answer = readAnswer(stdin);
    if (answer != "y" && answer != "yes") {
      out("Aborted.\n");
      return {};
    }
    out("\n");
  }

  std::vector<Error> errors;
  out("Removing hooks...\n");
  if (auto r = runHookRemove(); !r) errors.push_back(r.error());
  out("\n");

  revokeStoredLogins(*dir);

  // The log file may live in the directory removed next.
  logger::Close();

  const bool withData = [&] {
    auto data = common::DataDir();
    return data && platform::CleanPath(*data) == platform::CleanPath(*dir);
  }();
  out("Removing Wyrlhaven config and state directory...\n");
  if (auto r = removeWyrlhavenDir(*dir, withData); !r) errors.push_back(r.error());
  out("\n");

  if (manager != nullptr) {
    out("wyrl was installed via {}. To remove the binary, run:\n  {}\n", manager->Name,
        manager->RemoveCommand);
  } else if (!exe) {
    errOut("warning: could not resolve binary path: {}\n", exeError->message());
    out("Delete the wyrl binary manually to complete uninstall.\n");
    errors.push_back(wrap("could not resolve binary path", *exeError));
  } else {
    out("Removing wyrl binary: {}\n", *exe);
    if (::unlink(exe->c_str()) != 0) {
      const Error e = errnoError(errno);
      errOut("  warning: could not remove {}: {}\n", *exe, e.message());
      out("  Delete the binary manually to complete uninstall.\n");
      errors.push_back(wrap("remove wyrl binary " + *exe, e));
    } else {
      out("  Deleted {}\n", *exe);
    }
  }

  out("\n");
  if (errors.empty()) {
    out("Wyrlhaven has been removed from your system.\n");
    return {};
  }
  out("Wyrlhaven was partially removed.\n");
  std::string joined;
  for (const Error& e : errors) {
    if (!joined.empty()) joined += '\n';
    joined += e.message();
  }
  return failWrap("uninstall incomplete", Error(std::move(joined), errors.front()));
}

}  // namespace wyrl::cmd
