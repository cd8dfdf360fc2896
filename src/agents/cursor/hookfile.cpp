// Cursor: hooks.json, each event mapping to a flat list of command entries.
//
// Installation first drops every entry of the program's own from the two
// events (whatever its executable or form, including groups of an older
// nested layout), then appends the current entry: another installation's
// entry is replaced rather than reported.
#include <string>
#include <vector>

#include "agents/cursor/agent.hpp"
#include "agents/cursor/hookfile.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::cursor {

using namespace wyrl::hooks;  // NOLINT: the hook-file machinery this editor is built on

namespace {

using json::Value;

// The element's `command` when it is a text.
const std::string* textCommand(const Value& v) {
  // The returned pointer points into `v` and is valid only while `v` lives and is not modified.
  if (!v.isObject()) return nullptr;
  const Value* c = v.find("command");
  return c != nullptr && c->isString() ? &c->str() : nullptr;
}

// The event's entries when `hooks.<event>` is a list, else nullptr.
const Value* eventEntries(const Value* hooks, const std::string& event) {
  // A missing hooks object, a non-object hooks value or an event that is not a list all give
  // nullptr, which callers treat as an event with no entries.
  if (hooks == nullptr || !hooks->isObject()) return nullptr;
  const Value* e = hooks->find(event);
  return e != nullptr && e->isArray() ? e : nullptr;
}

// Only flat entries are looked at; nested groups are never inspected.
MatchResult inspectCursorHookCommand(const Value* entries, const std::string& wanted) {
  // Entries without a text command are skipped, and a null list gives an empty command list, so
  // the match is made against nothing.
  std::vector<std::string> commands;
  if (entries != nullptr) {
    for (const Value& e : entries->items()) {
      if (const std::string* c = textCommand(e)) commands.push_back(*c);
    }
  }
  return inspectCommands(commands, wanted);
}

// Builds a new list from `entries` without the program's own commands; entries it does not
// recognise are copied through unchanged.
Value removeWyrlFlatEntries(const Value& entries) {
  Value out = Value::Array();
  for (const Value& e : entries.items()) {
    // A flat entry is judged only by its text command: it is kept when the command is not ours.
    if (const std::string* c = textCommand(e)) {
      if (!isWyrlCommand(*c)) out.push_back(e);
      continue;
    }
    // An element with neither a text command nor a `hooks` list (for example a string or an object
    // without both) is kept untouched.
    const Value* nested = e.isObject() ? e.find("hooks") : nullptr;
    if (nested == nullptr || !nested->isArray()) {
      out.push_back(e);
      continue;
    }
    Value kept = Value::Array();
    for (const Value& inner : nested->items()) {
      const std::string* c = textCommand(inner);
      // Inside a nested group, an object entry without a text command is judged by an empty
      // command string; entries that are not objects are always kept.
      if (inner.isObject() && isWyrlCommand(c != nullptr ? *c : std::string())) continue;
      kept.push_back(inner);
    }
    // A group left with no inner entries is dropped whole rather than kept as an empty shell.
    if (kept.size() == 0) continue;
    // The rest of the group, its matcher or other members, is copied and only its `hooks` list is
    // swapped for the filtered one.
    Value group = e;
    group.set("hooks", std::move(kept));
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace

Result<std::string> CursorProvider::configDir() const {
  // A directory given at construction wins, and the home directory is then never consulted.
  if (!configDir_.empty()) return configDir_;
  auto home = platform::HomeDir();
  if (!home) return failWrap("resolving home directory", home.error());
  return platform::JoinPath(*home, ".cursor");
}

Result<std::string> CursorProvider::HooksFilePath() const {
  auto dir = configDir();
  if (!dir) return fail(dir.error());
  return platform::JoinPath(*dir, "hooks.json");
}

bool CursorProvider::IsInstalled() const {
  auto dir = configDir();
  // True only when the directory resolves and exists; whether it holds a hooks.json is not
  // checked.
  return dir && common::Exists(*dir);
}

std::vector<HookRegistration> CursorProvider::HookRegistrations(
    const std::string& executable) const {
  return pipeline::HookRegistrationsOf(Agent(), executable);
}

Status CursorProvider::InstallHooks(const std::string& executable) const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  auto loaded = readJSONFile(*path);
  if (!loaded) return fail(loaded.error());
  Value root = std::move(*loaded);

  // The version is added only when absent, so an existing version of any value is left alone.
  if (root.find("version") == nullptr) root.set("version", Value::Float(1));
  // A `hooks` member that is missing or not an object is replaced by an empty object, so the later
  // find cannot return null.
  if (Value* h = root.find("hooks"); h == nullptr || !h->isObject())
    root.set("hooks", Value::Object());
  Value* hooks = root.find("hooks");
  for (const HookRegistration& reg : HookRegistrations(executable)) {
    const Value* existing = eventEntries(hooks, reg.Event);
    // Our entries are stripped first so that stale entries from other executables or older layouts
    // never sit beside the new one.
    Value list = removeWyrlFlatEntries(existing != nullptr ? *existing : Value::Array());
    const std::string command = reg.CommandString();
    // The append is guarded by the same match check that CheckHooks uses, and every event is then
    // written back, even one that had no entry before.
    if (inspectCursorHookCommand(&list, command).verdict != MatchInstalled) {
      Value entry = Value::Object();
      entry.set("command", Value::String(command));
      entry.set("type", Value::String("command"));
      list.push_back(std::move(entry));
    }
    // Each event gets its rebuilt list; events not named by a registration are left as they were.
    hooks->set(reg.Event, std::move(list));
  }
  // The whole document is written once, after all events are rebuilt, so a failure part way
  // through leaves the file on disk unchanged.
  return writeJSONFile(*path, root);
}

Status CursorProvider::RemoveHooks() const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  auto content = common::ReadFile(*path);
  if (!content) {
    // A missing or empty file holds nothing to remove and counts as success without writing
    // anything.
    if (is(content.error(), common::kFileNotFound)) return {};
    return fail(content.error());
  }
  if (content->empty()) return {};
  auto parsed = parseJSONObject(*path, *content);
  if (!parsed) return fail(parsed.error());
  Value root = std::move(*parsed);
  Value* hooks = root.find("hooks");
  // Without a hooks object there is nothing of ours to remove, and the file is not rewritten.
  if (hooks == nullptr || !hooks->isObject()) return {};
  // Both encodings use the same options, so the comparison below detects only real changes to the
  // content.
  const std::string before = json::Encode(root, {.float64Numbers = true});

  // Only the events are needed here and removal matches any of our commands, so no executable is
  // passed.
  for (const HookRegistration& reg : HookRegistrations("")) {
    const Value* entries = eventEntries(hooks, reg.Event);
    if (entries == nullptr) continue;
    Value cleaned = removeWyrlFlatEntries(*entries);
    // An event left empty is erased rather than kept as an empty list.
    if (cleaned.size() == 0) {
      hooks->erase(reg.Event);
    } else {
      hooks->set(reg.Event, std::move(cleaned));
    }
  }
  // The hooks object itself is dropped once no event remains in it.
  if (hooks->size() == 0) root.erase("hooks");

  // A file holding nothing of ours is left exactly as it is.
  if (json::Encode(root, {.float64Numbers = true}) == before) return {};
  return writeJSONFile(*path, root);
}

Result<std::vector<HookStatus>> CursorProvider::CheckHooks(const std::string& executable) const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  const std::vector<HookRegistration> regs = HookRegistrations(executable);
  // The blank statuses are the answer when the file is missing or empty.
  std::vector<HookStatus> statuses = blankStatuses(regs);

  auto content = common::ReadFile(*path);
  if (!content) {
    if (is(content.error(), common::kFileNotFound)) return statuses;
    return fail(content.error());
  }
  if (content->empty()) return statuses;
  auto parsed = parseJSONObject(*path, *content);
  if (!parsed) return fail(parsed.error());
  // `hooks` may be null or not an object; eventEntries then yields nullptr and every registration
  // is inspected against no commands.
  const Value* hooks = parsed->find("hooks");
  for (size_t i = 0; i < regs.size(); ++i) {
    const Value* entries = eventEntries(hooks, regs[i].Event);
    // The lambda binds this event's entries, so inspectWithLegacy can run the match with whatever
    // command text it chooses.
    auto inspect = [entries](const std::string& w) { return inspectCursorHookCommand(entries, w); };
    statuses[i] = statusFromMatch(regs[i].Event, inspectWithLegacy(inspect, regs[i]));
  }
  return statuses;
}

}  // namespace wyrl::cursor
