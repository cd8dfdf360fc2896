// Run steps of the commands, grouped by feature. Each returns the command's
// error; the entry point prints it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/command.hpp"

namespace wyrl::cmd {

// Version output of `wyrl -v` and `wyrl version`.
Status PrintVersion();

// `wyrl config logs`. A negative count is refused.
Status RunConfigLogs(int64_t lines);

// `wyrl config statsmode`: --status prints the mode; --mode (modeGiven)
// sets it; neither toggles it. A change is followed by the data-conflict
// check and, when it applies, the offer to upload existing sessions.
Status RunStatsMode(const std::string& mode, bool modeGiven, bool statusOnly);

// One answer line from `in`: empty, "y" and "yes" (any case, surrounding
// white space ignored) are yes; anything else, and no line at all, is no.
bool readYesDefault(std::FILE* in);

// `wyrl dashboard`.
Status RunDashboard();

// An absolute http or https address with no white space: the only kind the
// dashboard hands to a browser.
bool isWebURL(std::string_view url);

// `wyrl hook` run directly (no or an unknown provider).
Status RunHookRoot(const std::vector<std::string>& args);

// The error of a command whose feature is not built into this binary yet.
Status NotImplemented(const Command& cmd);

// Automatic update decision of the pre-run: true when no update is tried.
bool shouldSkipAutoUpdate(const std::string& version, const std::string& commandPath,
                          const std::string& commandName);

// `wyrl init`: example settings, hooks, login and stats mode, each later
// step skippable by its flag.
Status RunInit(bool force, bool noHooks, bool noAuth);

// One answer line from `in`, lower-cased and trimmed; "" at end of input.
std::string readAnswer(std::FILE* in);

// `wyrl config`.
Status RunConfig();

// `wyrl config doctor`: fails only when a check found an error.
Status RunDoctor();

enum diagSeverity { diagOK = 0, diagWarn = 1, diagErr = 2 };

// One finding of the doctor.
struct diagItem {
  diagSeverity severity = diagOK;
  std::string message;
  std::string hint;
};

// The path with a leading home-directory text replaced by "~" (a plain
// text prefix test, so "/home/ann2" under home "/home/ann" gives "~2").
std::string tildify(const std::string& path, const std::string& home);

// The API URL to suggest when `url` (lower-cased, trimmed) contains a
// pattern of the table, searched in order; "" when none matches.
std::string frontendURLSuggestion(const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& rows);

// `wyrl uninstall [--yes]`.
Status RunUninstall(bool yes);
// The same for an install `method` (installer::Detect's answer): a package
// manager's executable is left to it, and its removal command printed.
Status RunUninstall(bool yes, const std::string& method);

// Whether a name in the configuration directory is one of the program's
// own files: settings, state, credentials, their locks and the temporary
// files of interrupted writes; with `withData` (the directory is also the
// data directory) the log and upload-state files as well.
bool isWyrlhavenEntry(std::string_view name, bool withData);

// Deletes the program's files from the directory, and the directory itself
// when nothing else is left in it and it is neither a symbolic link nor the
// home directory or one of its ancestors. A missing directory is not an
// error.
Status removeWyrlhavenDir(const std::string& path, bool withData);

}  // namespace wyrl::cmd
