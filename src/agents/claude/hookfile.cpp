// Claude Code: hooks and the status-line command in settings.json.
//
// settings.json holds `hooks` (event → list of groups, each group with a
// `hooks` list of entries) and `statusLine`, beside the user's other
// settings. Groups and entries that are not the program's own are never
// modified, except that new own entries join a group already holding own
// entries of the same executable.
//
// Claude Code has a single status-line command, which installation takes
// over. The user's previous status line is kept in a backup file beside
// settings.json and put back when the hooks are removed.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude/agent.hpp"
#include "agents/claude/hookfile.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::claude {

using namespace wyrl::hooks;  // NOLINT: the hook-file machinery this editor is built on

namespace {

constexpr const char* kStatusLineEvent = "StatusLine";
constexpr const char* kStatusLineBackup = "wyrl-statusline-backup.json";

using json::Value;

// The text of an entry's `command`; "" when it is missing or not a text.
std::string commandOf(const Value& entry) {
  if (!entry.isObject()) return "";
  const Value* c = entry.find("command");
  return c != nullptr && c->isString() ? c->str() : "";
}

// A group's `hooks` list, or nullptr when the group is not an object with a list there.
const Value* groupEntries(const Value& group) {
  if (!group.isObject()) return nullptr;
  const Value* h = group.find("hooks");
  return h != nullptr && h->isArray() ? h : nullptr;
}
Value* groupEntries(Value& group) {
  return const_cast<Value*>(groupEntries(static_cast<const Value&>(group)));
}

// The groups of an event: `hooks.<event>` when it is a list, else nullptr.
Value* eventGroups(Value* hooks, const std::string& event) {
  if (hooks == nullptr || !hooks->isObject()) return nullptr;
  Value* g = hooks->find(event);
  return g != nullptr && g->isArray() ? g : nullptr;
}

MatchResult inspectHookCommand(const Value* groups, const std::string& wanted) {
  std::vector<std::string> commands;
  if (groups != nullptr) {
    for (const Value& g : groups->items()) {
      const Value* entries = groupEntries(g);
      if (entries == nullptr) continue;
      for (const Value& e : entries->items()) {
        if (e.isObject()) commands.push_back(commandOf(e));
      }
    }
  }
  return inspectCommands(commands, wanted);
}

// Any own status-line command that is not exactly the wanted one is a
// conflict, whatever its executable: there is only one status line.
MatchResult inspectStatusLineCommand(const Value& root, const std::string& wanted) {
  const Value* sl = root.find("statusLine");
  if (sl == nullptr || !sl->isObject()) return {};
  const std::string s = commandOf(*sl);
  if (s.empty()) return {};
  if (normalizeCmdPath(s) == normalizeCmdPath(wanted)) return {MatchInstalled, s};
  if (isWyrlCommand(s)) return {MatchConflict, s};
  return {};
}

// The first group holding an own entry with the same executable as `command`.
int findSameWyrlGroupIdx(const Value& groups, const std::string& command) {
  const std::string exe = executablePart(command);
  for (size_t i = 0; i < groups.items().size(); ++i) {
    const Value* entries = groupEntries(groups.items()[i]);
    if (entries == nullptr) continue;
    for (const Value& e : entries->items()) {
      const std::string c = commandOf(e);
      if (isWyrlCommand(c) && executablePart(c) == exe) return static_cast<int>(i);
    }
  }
  return -1;
}

// Points every entry running `old` at `now`, keeping the entry's other keys.
void rewriteHookCommands(Value& groups, const std::string& old, const std::string& now) {
  const std::string want = normalizeCmdPath(old);
  for (Value& g : groups.items()) {
    Value* entries = groupEntries(g);
    if (entries == nullptr) continue;
    for (Value& e : entries->items()) {
      if (e.isObject() && normalizeCmdPath(commandOf(e)) == want)
        e.set("command", Value::String(now));
    }
  }
}

// The groups without the entries whose command `drop` selects; a group left
// without entries (or that had none) goes, non-object elements stay.
template <class Pred>
Value removeEntries(const Value& groups, Pred drop) {
  Value out = Value::Array();
  for (const Value& g : groups.items()) {
    const Value* entries = groupEntries(g);
    if (entries == nullptr) {
      out.push_back(g);
      continue;
    }
    Value kept = Value::Array();
    for (const Value& e : entries->items()) {
      if (e.isObject() && drop(commandOf(e))) continue;
      kept.push_back(e);
    }
    if (kept.size() == 0) continue;
    Value group = g;
    group.set("hooks", std::move(kept));
    out.push_back(std::move(group));
  }
  return out;
}

Value removeHookCommandEntries(const Value& groups, const std::string& command) {
  const std::string want = normalizeCmdPath(command);
  return removeEntries(groups, [&](const std::string& c) { return normalizeCmdPath(c) == want; });
}

Value removeWyrlGroups(const Value& groups) {
  return removeEntries(groups, [](const std::string& c) { return isWyrlCommand(c); });
}

Value newEntry(const HookRegistration& reg) {
  Value e = Value::Object();
  e.set("async", Value::Bool(reg.Async));
  e.set("command", Value::String(reg.CommandString()));
  e.set("timeout", Value::Float(reg.Event == "SessionStart" ? 10 : 30));
  e.set("type", Value::String("command"));
  return e;
}

Value newStatusLine(const HookRegistration& reg) {
  Value s = Value::Object();
  s.set("command", Value::String(reg.CommandString()));
  s.set("padding", Value::Float(0));
  s.set("type", Value::String("command"));
  return s;
}

void removeFileQuietly(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logger::Warn("could not remove status line backup", "file", path, "error",
                 common::ErrnoError("remove", path));
  }
}

// The status line saved before installation took it over, if any.
std::optional<Value> readStatusLineBackup(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) {
    if (!is(text.error(), common::kFileNotFound)) {
      logger::Warn("could not read status line backup", "file", path, "error", text.error());
    }
    return std::nullopt;
  }
  auto v = json::Parse(*text, {.float64Numbers = true});
  if (!v) {
    logger::Warn("ignoring unreadable status line backup", "file", path, "error", v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace

Result<std::string> ClaudeCodeProvider::configDir() const {
  if (!configDir_.empty()) return configDir_;
  auto home = platform::HomeDir();
  if (!home) return failWrap("resolving home directory", home.error());
  return platform::JoinPath(*home, ".claude");
}

Result<std::string> ClaudeCodeProvider::HooksFilePath() const {
  auto dir = configDir();
  if (!dir) return fail(dir.error());
  return platform::JoinPath(*dir, "settings.json");
}

bool ClaudeCodeProvider::IsInstalled() const {
  auto dir = configDir();
  return dir && common::Exists(*dir);
}

std::vector<HookRegistration> ClaudeCodeProvider::HookRegistrations(
    const std::string& executable) const {
  return pipeline::HookRegistrationsOf(Agent(), executable);
}

Status ClaudeCodeProvider::InstallHooks(const std::string& executable) const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  auto loaded = readJSONFile(*path);
  if (!loaded) return fail(loaded.error());
  Value root = std::move(*loaded);

  if (Value* h = root.find("hooks"); h == nullptr || !h->isObject())
    root.set("hooks", Value::Object());
  const std::vector<HookRegistration> regs = HookRegistrations(executable);

  // Migration of the legacy command form, in place.
  for (const HookRegistration& reg : regs) {
    const std::string legacy = reg.LegacyCommandString();
    if (legacy.empty()) continue;
    const std::string current = reg.CommandString();
    if (reg.Event == kStatusLineEvent) {
      Value* sl = root.find("statusLine");
      if (sl != nullptr && sl->isObject() &&
          normalizeCmdPath(commandOf(*sl)) == normalizeCmdPath(legacy)) {
        sl->set("command", Value::String(current));
      }
      continue;
    }
    Value* hooks = root.find("hooks");
    Value* groups = eventGroups(hooks, reg.Event);
    if (groups == nullptr) continue;
    if (inspectHookCommand(groups, current).verdict == MatchInstalled) {
      Value cleaned = removeHookCommandEntries(*groups, legacy);
      hooks->set(reg.Event, std::move(cleaned));
    } else {
      rewriteHookCommands(*groups, legacy, current);
    }
  }

  // The status line.
  std::optional<std::string> backup;
  bool dropBackup = false;
  for (const HookRegistration& reg : regs) {
    if (reg.Event != kStatusLineEvent) continue;
    const MatchResult m = inspectStatusLineCommand(root, reg.CommandString());
    if (m.verdict == MatchConflict) {
      logger::Warn("statusLine hook conflict, different wyrl path registered", "provider", Name());
    } else if (m.verdict == MatchNone) {
      const Value* prev = root.find("statusLine");
      if (prev != nullptr && !prev->isNull()) {
        backup = json::Encode(*prev, {.float64Numbers = true, .trailingNewline = true});
      } else {
        dropBackup = true;
      }
      root.set("statusLine", newStatusLine(reg));
    }
  }

  // Hook events, in the order of their first registration.
  std::vector<std::string> events;
  for (const HookRegistration& reg : regs) {
    if (reg.Event == kStatusLineEvent) continue;
    if (std::find(events.begin(), events.end(), reg.Event) == events.end())
      events.push_back(reg.Event);
  }
  for (const std::string& event : events) {
    Value* hooks = root.find("hooks");
    Value* groups = eventGroups(hooks, event);
    std::vector<const HookRegistration*> pending;
    for (const HookRegistration& reg : regs) {
      if (reg.Event != event) continue;
      const MatchResult m = inspectHookCommand(groups, reg.CommandString());
      if (m.verdict == MatchConflict) {
        logger::Warn("hook conflict, different wyrl path registered", "provider", Name(), "event",
                     event);
      } else if (m.verdict == MatchNone) {
        pending.push_back(&reg);
      }
    }
    if (pending.empty()) continue;
    const int idx =
        groups == nullptr ? -1 : findSameWyrlGroupIdx(*groups, pending.front()->CommandString());
    if (idx >= 0) {
      Value* entries = groupEntries(groups->items()[static_cast<size_t>(idx)]);
      for (const HookRegistration* reg : pending) entries->push_back(newEntry(*reg));
      continue;
    }
    Value list = groups != nullptr ? *groups : Value::Array();
    Value group = Value::Object();
    Value entries = Value::Array();
    for (const HookRegistration* reg : pending) entries.push_back(newEntry(*reg));
    group.set("hooks", std::move(entries));
    list.push_back(std::move(group));
    hooks->set(event, std::move(list));
  }

  auto dir = configDir();
  if (!dir) return fail(dir.error());
  const std::string backupPath = platform::JoinPath(*dir, kStatusLineBackup);
  // The backup goes first: if the settings write then fails, the backup
  // merely repeats the status line still in place.
  if (backup) {
    if (auto r = writeConfigFile(backupPath, *backup); !r) return r;
  }
  if (auto r = writeJSONFile(*path, root); !r) return r;
  if (dropBackup) removeFileQuietly(backupPath);
  return {};
}

Status ClaudeCodeProvider::RemoveHooks() const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  auto dir = configDir();
  if (!dir) return fail(dir.error());
  const std::string backupPath = platform::JoinPath(*dir, kStatusLineBackup);

  auto content = common::ReadFile(*path);
  if (!content) {
    if (!is(content.error(), common::kFileNotFound)) return fail(content.error());
    removeFileQuietly(backupPath);
    return {};
  }
  if (content->empty()) {
    removeFileQuietly(backupPath);
    return {};
  }
  auto parsed = parseJSONObject(*path, *content);
  if (!parsed) return fail(parsed.error());
  Value root = std::move(*parsed);
  const std::string before = json::Encode(root, {.float64Numbers = true});

  Value* hooks = root.find("hooks");
  if (hooks != nullptr && !hooks->isObject()) hooks = nullptr;
  bool dropStatusLine = false;
  for (const HookRegistration& reg : HookRegistrations("")) {
    if (reg.Event == kStatusLineEvent) {
      const Value* sl = root.find("statusLine");
      dropStatusLine = sl != nullptr && sl->isObject() && isWyrlCommand(commandOf(*sl));
      continue;
    }
    Value* groups = eventGroups(hooks, reg.Event);
    if (groups == nullptr) continue;
    Value cleaned = removeWyrlGroups(*groups);
    if (cleaned.size() == 0) {
      hooks->erase(reg.Event);
    } else {
      *groups = std::move(cleaned);
    }
  }
  if (hooks != nullptr && hooks->size() == 0) root.erase("hooks");
  if (dropStatusLine) {
    root.erase("statusLine");
    if (auto previous = readStatusLineBackup(backupPath))
      root.set("statusLine", std::move(*previous));
  }

  // A file holding nothing of ours is left exactly as it is.
  if (json::Encode(root, {.float64Numbers = true}) != before) {
    if (auto r = writeJSONFile(*path, root); !r) return r;
  }
  removeFileQuietly(backupPath);
  return {};
}

Result<std::vector<HookStatus>> ClaudeCodeProvider::CheckHooks(
    const std::string& executable) const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  const std::vector<HookRegistration> regs = HookRegistrations(executable);
  std::vector<HookStatus> statuses = blankStatuses(regs);

  auto content = common::ReadFile(*path);
  if (!content) {
    if (is(content.error(), common::kFileNotFound)) return statuses;
    return fail(content.error());
  }
  if (content->empty()) return statuses;
  auto parsed = parseJSONObject(*path, *content);
  if (!parsed) return fail(parsed.error());
  Value& root = *parsed;
  Value* hooks = root.find("hooks");

  for (size_t i = 0; i < regs.size(); ++i) {
    const HookRegistration& reg = regs[i];
    InspectFunc inspect;
    if (reg.Event == kStatusLineEvent) {
      inspect = [&root](const std::string& w) { return inspectStatusLineCommand(root, w); };
    } else {
      const Value* groups = eventGroups(hooks, reg.Event);
      inspect = [groups](const std::string& w) { return inspectHookCommand(groups, w); };
    }
    statuses[i] = statusFromMatch(reg.Event, inspectWithLegacy(inspect, reg));
  }
  return statuses;
}

}  // namespace wyrl::claude
