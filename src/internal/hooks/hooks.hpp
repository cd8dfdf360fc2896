// Installation of this program's hooks into the configuration files of the
// AI coding agents (Claude Code, Codex, Cursor).
//
// The central rule: entries of the user's own are never touched. An entry is
// the program's own when its executable is a file named "wyrl" (or
// "wyrl.exe"), whatever its directory, quoting or arguments; only such
// entries are removed, and only entries equal to a form the program itself
// writes are migrated or counted as installed. An own entry that runs another
// executable (a second installation, a moved binary) is a conflict.
//
// Every write replaces the file atomically (temporary file and rename, the
// target of a symbolic link being written through the link, the file's mode
// kept), and a file that cannot be read or parsed is never rewritten.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"

namespace wyrl::hooks {

// One hook the program wants in an agent's configuration.
struct HookRegistration {
  // The agent's event name as the agent spells it; Claude Code's status line
  // uses the pseudo-event "StatusLine".
  std::string Event;
  // Absolute path of the wyrl executable.
  std::string Executable;
  // Arguments after the executable: "hook", the provider key, the handler.
  std::vector<std::string> Args;
  // Whether the agent may run the hook without waiting (Claude Code only).
  bool Async = false;

  // The command the agent runs: the executable (shell-quoted when it holds
  // anything but plain path characters), a space and the arguments joined
  // by single spaces.
  std::string CommandString() const;
  // The command of older versions ("<exe> claude-hook OnSessionEnd"), or ""
  // when the arguments do not begin with "hook".
  std::string LegacyCommandString() const;
};

// The state of one registration in an agent's file.
struct HookStatus {
  std::string Event;
  // An entry with exactly the wanted command (current or legacy form) exists.
  bool Installed = false;
  // No such entry, but an own entry runs another executable.
  bool Conflict = false;
  // Only with Installed: the entry found is the legacy form.
  bool Legacy = false;
  // The command of the entry found, as written in the file.
  std::string Command;
};

enum HookMatch { MatchNone = 0, MatchInstalled = 1, MatchConflict = 2 };

// A verdict with the command text of the entry that decided it (empty for
// MatchNone).
struct MatchResult {
  HookMatch verdict = MatchNone;
  std::string command;
};

// A verdict of inspectWithLegacy.
struct LegacyMatchResult {
  HookMatch verdict = MatchNone;
  std::string command;
  bool legacy = false;
};

// A provider's lookup of one wanted command among an event's entries.
using InspectFunc = std::function<MatchResult(const std::string& wanted)>;

// One agent whose configuration file the program edits.
class Provider {
 public:
  virtual ~Provider() = default;

  // One status per registration, in registration order; all flags false
  // when the file is missing. Never changes the file.
  virtual Result<std::vector<HookStatus>> CheckHooks(const std::string& executable) const = 0;
  // The provider's fixed registrations for that executable.
  virtual std::vector<HookRegistration> HookRegistrations(const std::string& executable) const = 0;
  // The file the provider edits.
  virtual Result<std::string> HooksFilePath() const = 0;
  // Brings every registration to its current form, keeping all entries that
  // are not the program's own. A registration blocked by a conflict stays
  // missing (Cursor replaces conflicting entries instead).
  virtual Status InstallHooks(const std::string& executable) const = 0;
  // Whether the agent's configuration directory exists.
  virtual bool IsInstalled() const = 0;
  // "Claude Code", "Codex" or "Cursor".
  virtual std::string Name() const = 0;
  // Removes every own entry, keeping everything else.
  virtual Status RemoveHooks() const = 0;
};

// Optional operations, offered by the Codex provider only; callers find them
// with dynamic_cast.
class legacyHooksProvider {
 public:
  virtual ~legacyHooksProvider() = default;
  // The hooks file older versions wrote.
  virtual Result<std::string> LegacyHooksFilePath() const = 0;
};
class hooksFeatureProvider {
 public:
  virtual ~hooksFeatureProvider() = default;
  // Whether the agent's hooks feature flag is on.
  virtual Result<bool> CheckHooksFeatureEnabled() const = 0;
};
class hooksTrustProvider {
 public:
  virtual ~hooksTrustProvider() = default;
  // Whether the user has approved hooks inside the agent.
  virtual Result<bool> CheckHooksTrustPresent() const = 0;
};

// ---- Command strings ------------------------------------------------------------

// The running executable's absolute path. Callers wrap a failure as
// "resolving binary path: %w".
Result<std::string> BinaryPath();

// The executable part as CommandString writes it: unchanged when it holds
// only plain path characters, else in double quotes with \ " $ ` escaped by a
// backslash (safe for the POSIX shells the agents run hooks with).
std::string quoteExecutable(std::string_view path);

// The command with its executable part cleaned lexically (repeated
// separators, "." and ".." elements, a trailing separator). A quoted
// executable part is unquoted, cleaned and written back in the canonical
// quoting, so every quoting of the same path compares equal. The arguments
// are not touched. Two commands are the same when their normalised forms are
// byte-for-byte equal.
std::string normalizeCmdPath(std::string_view command);

// The cleaned, unquoted executable path of a command: what executable-part
// comparisons compare.
std::string executablePart(std::string_view command);

// True when the command's (unquoted) executable is a file named "wyrl" or
// "wyrl.exe", compared byte for byte. The arguments are not looked at.
bool isWyrlCommand(std::string_view command);

// Looks up the current form, then the legacy form; a conflict is reported
// only from the current-form lookup.
LegacyMatchResult inspectWithLegacy(const InspectFunc& inspect, const HookRegistration& reg);

// The generic lookup of `wanted` among one event's command texts in file
// order (empty texts are skipped): the first command equal to `wanted` after
// normalisation is installed; otherwise the first own command with another
// executable is a conflict.
MatchResult inspectCommands(const std::vector<std::string>& commands, const std::string& wanted);

// One status per registration with only its event set.
std::vector<HookStatus> blankStatuses(const std::vector<HookRegistration>& regs);

// A status for `event` filled from a verdict.
HookStatus statusFromMatch(const std::string& event, const LegacyMatchResult& m);

// ---- JSON configuration files ---------------------------------------------------

// Reads a JSON object the way a Go program decoding into map[string]any does
// (numbers as float64). A missing, empty or all-white-space file, or one
// holding null, gives an empty object. Anything but an object, and text that
// is not valid UTF-8 (re-encoding would corrupt it), is "invalid JSON in
// <path>: <reason>". Other read errors are returned unchanged.
Result<json::Value> readJSONFile(const std::string& path);

// Parses file content as readJSONFile does, without the missing-file and
// white-space cases.
Result<json::Value> parseJSONObject(const std::string& path, std::string_view content);

// Writes the object indented by two spaces, keys sorted, Go's number and
// escape forms, one final newline; creates missing parent directories with
// mode 0700.
Status writeJSONFile(const std::string& path, const json::Value& object);

// Replaces a configuration file atomically. The parent directory is created
// (0700) when missing; a symbolic link is written through (its target is
// replaced, the link stays); an existing file keeps its mode, a new one gets
// 0644.
Status writeConfigFile(const std::string& path, std::string_view data);

}  // namespace wyrl::hooks
