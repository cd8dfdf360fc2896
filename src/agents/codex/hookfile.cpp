// Codex: hooks in config.toml, next to the user's other Codex settings.
//
// The file is edited as text, line by line, so the user's comments, key
// order and layout survive byte for byte: the program's hook blocks are
// appended or cut out whole, legacy command lines are rewritten in place and
// the feature flag line is set. TOML is only read, to inspect the file and to
// check every edited text before it is written: the result must parse, and
// with the program's own hook groups and the feature flag set aside it must
// hold exactly the settings of the original. An edit that fails either test
// is refused and the file stays as it was.
//
// The trust entries under [hooks.state] are Codex's record of the user's
// approval; the program never writes them.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "agents/codex/hookfile.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"
#include "internal/tomlread/tomlread.hpp"

namespace wyrl::codex {

using namespace wyrl::hooks;  // NOLINT: the hook-file machinery this editor is built on

namespace {

// ---- The schema the provider reads ---------------------------------------------

struct codexHookCommand {
  std::string Type;
  std::string Command;
};
struct codexHookGroup {
  std::optional<std::string> Matcher;
  std::vector<codexHookCommand> Hooks;
};
struct codexHookTrustRef {
  std::string TrustedHash;
};
struct codexHooksConfig {
  std::vector<codexHookGroup> Stop;
  std::vector<codexHookGroup> SessionStart;
  std::map<std::string, codexHookTrustRef> State;

  // True when Codex has approved at least one hook.
  bool hasTrustedState() const {
    for (const auto& [key, ref] : State) {
      if (!common::TrimSpace(ref.TrustedHash).empty()) return true;
    }
    return false;
  }
  const std::vector<codexHookGroup>& groups(std::string_view event) const {
    static const std::vector<codexHookGroup> kNone;
    if (event == "Stop") return Stop;
    if (event == "SessionStart") return SessionStart;
    return kNone;
  }
};
struct codexFeatureFlags {
  std::optional<bool> Hooks;
};
struct codexConfigFile {
  codexFeatureFlags Features;
  codexHooksConfig Hooks;
};

// A decoded text: the record and the whole document (for the comparison of
// the user's settings before and after an edit).
struct DecodedConfig {
  codexConfigFile config;
  toml::table document;
};

constexpr std::string_view kFeaturesBlock = "[features]\nhooks = true\n";

Error mismatch(const std::string& key, const toml::node& n, const char* want) {
  return tomlread::Mismatch(key, n, want);
}


// The tables of an array of tables (an inline array of inline tables counts too).
Result<std::vector<const toml::table*>> readTableArray(const toml::table& t, const char* key,
                                                       const std::string& full) {
  std::vector<const toml::table*> out;
  const toml::node* n = t.get(key);
  if (n == nullptr) return out;
  if (!n->is_array()) return fail(mismatch(full, *n, "slice"));
  for (const toml::node& el : *n->as_array()) {
    if (!el.is_table()) return fail(mismatch(full, el, "struct"));
    out.push_back(el.as_table());
  }
  return out;
}

Result<std::vector<codexHookGroup>> readGroups(const toml::table& hooks, const char* event) {
  const std::string base = std::string("hooks.") + event;
  auto tables = readTableArray(hooks, event, base);
  if (!tables) return fail(tables.error());
  std::vector<codexHookGroup> groups;
  for (const toml::table* gt : *tables) {
    codexHookGroup g;
    if (const toml::node* m = gt->get("matcher")) {
      if (!m->is_string()) return fail(mismatch(base + ".matcher", *m, "string"));
      g.Matcher = m->as_string()->get();
    }
    auto commands = readTableArray(*gt, "hooks", base + ".hooks");
    if (!commands) return fail(commands.error());
    for (const toml::table* ct : *commands) {
      codexHookCommand c;
      if (auto r = tomlread::ReadString(*ct, "type", base + ".hooks.type", c.Type); !r)
        return fail(r.error());
      if (auto r = tomlread::ReadString(*ct, "command", base + ".hooks.command", c.Command); !r)
        return fail(r.error());
      g.Hooks.push_back(std::move(c));
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

Status readSchema(const toml::table& root, codexConfigFile& out) {
  auto features = tomlread::ReadTable(root, "features", "features", "struct");
  if (!features) return fail(features.error());
  if (*features != nullptr) {
    if (const toml::node* h = (*features)->get("hooks")) {
      if (!h->is_boolean()) return fail(mismatch("features.hooks", *h, "bool"));
      out.Features.Hooks = h->as_boolean()->get();
    }
  }
  auto hooks = tomlread::ReadTable(root, "hooks", "hooks", "struct");
  if (!hooks) return fail(hooks.error());
  if (*hooks == nullptr) return {};
  auto stop = readGroups(**hooks, "Stop");
  if (!stop) return fail(stop.error());
  out.Hooks.Stop = std::move(*stop);
  auto start = readGroups(**hooks, "SessionStart");
  if (!start) return fail(start.error());
  out.Hooks.SessionStart = std::move(*start);
  auto state = tomlread::ReadTable(**hooks, "state", "hooks.state", "struct");
  if (!state) return fail(state.error());
  if (*state == nullptr) return {};
  for (const auto& [key, value] : **state) {
    const std::string full = "hooks.state." + std::string(key.str());
    if (!value.is_table()) return fail(mismatch(full, value, "struct"));
    codexHookTrustRef ref;
    if (auto r =
            tomlread::ReadString(*value.as_table(), "trusted_hash", full + ".trusted_hash", ref.TrustedHash);
        !r) {
      return fail(r.error());
    }
    out.Hooks.State.emplace(std::string(key.str()), std::move(ref));
  }
  return {};
}

// Reads a text as TOML into the schema; `label` names it in errors (the file
// path, or "Codex hook block"). A blank text is an empty configuration.
Result<DecodedConfig> decodeCodexConfig(std::string_view text, const std::string& label) {
  DecodedConfig d;
  if (common::TrimSpace(text).empty()) return d;
  auto parsed = tomlread::Parse(text, label);
  if (!parsed) {
    const tomlread::ParseError& e = parsed.error();
    std::string msg = e.syntax ? "toml: " : "";
    if (e.line > 0) {
      msg += "line " + std::to_string(e.line) + ", column " + std::to_string(e.column) + ": ";
    }
    msg += e.description;
    return fail(wrap("invalid TOML in " + label, Error(std::move(msg))));
  }
  d.document = std::move(*parsed);
  if (auto r = readSchema(d.document, d.config); !r)
    return fail(wrap("invalid TOML in " + label, r.error()));
  return d;
}

// ---- The owned parts of a document -----------------------------------------------

// Both documents hold the same values (NaN equal to NaN).
bool sameNode(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const toml::table& ta = *a.as_table();
      const toml::table& tb = *b.as_table();
      if (ta.size() != tb.size()) return false;
      for (const auto& [key, value] : ta) {
        const toml::node* other = tb.get(key.str());
        if (other == nullptr || !sameNode(value, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const toml::array& xa = *a.as_array();
      const toml::array& xb = *b.as_array();
      if (xa.size() != xb.size()) return false;
      for (size_t i = 0; i < xa.size(); ++i) {
        if (!sameNode(xa[i], xb[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get();
      const double y = b.as_floating_point()->get();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case toml::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    default:
      return false;
  }
}

// The document without what the program owns: features.hooks, hook groups
// holding only the program's commands, and the text of the program's
// commands inside mixed groups (migration may rewrite those).
toml::table withoutOwnedParts(toml::table doc) {
  if (toml::table* features = doc["features"].as_table()) {
    features->erase("hooks");
    if (features->empty()) doc.erase("features");
  }
  toml::table* hooks = doc["hooks"].as_table();
  if (hooks == nullptr) return doc;
  for (const char* event : {"Stop", "SessionStart"}) {
    toml::array* groups = (*hooks)[event].as_array();
    if (groups == nullptr) continue;
    for (size_t i = groups->size(); i-- > 0;) {
      toml::table* group = (*groups)[i].as_table();
      toml::array* commands = group != nullptr ? (*group)["hooks"].as_array() : nullptr;
      if (commands == nullptr) continue;
      size_t counted = 0, foreign = 0;
      for (toml::node& c : *commands) {
        toml::table* ct = c.as_table();
        const toml::value<std::string>* text =
            ct != nullptr ? (*ct)["command"].as_string() : nullptr;
        if (text == nullptr || text->get().empty()) continue;
        ++counted;
        if (isWyrlCommand(text->get())) {
          ct->insert_or_assign("command", "(wyrl)");
        } else {
          ++foreign;
        }
      }
      if (counted > 0 && foreign == 0)
        groups->erase(groups->begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (groups->empty()) hooks->erase(event);
  }
  if (hooks->empty()) doc.erase("hooks");
  return doc;
}

// Refuses an edit that would change anything the program does not own.
Status checkOnlyOwnedPartsChanged(const toml::table& before, const toml::table& after,
                                  const std::string& path) {
  if (sameNode(withoutOwnedParts(before), withoutOwnedParts(after))) return {};
  return fail("refusing to write " + path +
              ": the edit would change settings other than the wyrl hooks");
}

// ---- Text helpers --------------------------------------------------------------

// Lines split at every newline, without their line breaks; a final newline
// leaves a final empty line, so joining them with "\n" gives the text back.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines = common::SplitLines(text);
  if (text.empty() || text.back() == '\n') lines.push_back(text.substr(text.size()));
  return lines;
}

// Lines that keep their line breaks: joined, they give the text back.
std::vector<std::string_view> splitLinesKeepEnds(std::string_view text) {
  return common::SplitLines(text, true);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string_view tomlHeaderText(std::string_view line) {
  std::string_view t = common::TrimSpace(line);
  if (const size_t hash = t.find('#'); hash != std::string_view::npos)
    t = common::TrimSpace(t.substr(0, hash));
  return t;
}

bool isTOMLTableHeader(std::string_view line) {
  const std::string_view h = tomlHeaderText(line);
  return !h.empty() && h.front() == '[' && h.back() == ']';
}

// The part between "[[hooks." and "]]" of a hook array-of-tables header.
std::optional<std::string_view> hookTableName(std::string_view line) {
  const std::string_view h = tomlHeaderText(line);
  constexpr std::string_view kOpen = "[[hooks.";
  constexpr std::string_view kClose = "]]";
  if (h.size() < kOpen.size() + kClose.size() || !h.starts_with(kOpen) || !h.ends_with(kClose)) {
    return std::nullopt;
  }
  return h.substr(kOpen.size(), h.size() - kOpen.size() - kClose.size());
}

// "[[hooks.Stop]]": the groups of one event.
bool isCodexTopLevelHookTable(std::string_view line) {
  auto name = hookTableName(line);
  return name && name->find('.') == std::string_view::npos;
}

// "[[hooks.Stop.hooks]]": the commands of a group.
bool isCodexInnerHookTable(std::string_view line) {
  auto name = hookTableName(line);
  return name && name->size() >= 6 && name->ends_with(".hooks");
}

std::optional<std::string_view> tomlBareKey(std::string_view line) {
  const std::string_view t = common::TrimSpace(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = common::TrimSpace(t.substr(0, eq));
  if (key.empty() || key.front() == '"' || key.front() == '\'') return std::nullopt;
  return key;
}

// A TOML basic string: backslash and double quote escaped, tab, newline and
// carriage return as \t \n \r, other control characters as \uXXXX, every
// other character unchanged.
std::string tomlQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

MatchResult inspectCodexHookCommand(const std::vector<codexHookGroup>& groups,
                                    const std::string& wanted) {
  std::vector<std::string> commands;
  for (const codexHookGroup& g : groups) {
    for (const codexHookCommand& c : g.Hooks) commands.push_back(c.Command);
  }
  return inspectCommands(commands, wanted);
}

std::vector<HookStatus> checkHooksInConfig(const std::vector<HookRegistration>& regs,
                                           const codexConfigFile& config) {
  std::vector<HookStatus> statuses;
  for (const HookRegistration& reg : regs) {
    const auto& groups = config.Hooks.groups(reg.Event);
    auto inspect = [&groups](const std::string& w) { return inspectCodexHookCommand(groups, w); };
    statuses.push_back(statusFromMatch(reg.Event, inspectWithLegacy(inspect, reg)));
  }
  return statuses;
}

bool codexHasBothCommandForms(const codexConfigFile& config,
                              const std::vector<HookRegistration>& regs) {
  for (const HookRegistration& reg : regs) {
    const std::string legacy = reg.LegacyCommandString();
    if (legacy.empty()) continue;
    const auto& groups = config.Hooks.groups(reg.Event);
    if (inspectCodexHookCommand(groups, reg.CommandString()).verdict == MatchInstalled &&
        inspectCodexHookCommand(groups, legacy).verdict == MatchInstalled) {
      return true;
    }
  }
  return false;
}

// Only command lines written exactly as the program writes them are migrated.
std::string migrateCodexLegacyHookCommands(std::string text,
                                           const std::vector<HookRegistration>& regs) {
  for (const HookRegistration& reg : regs) {
    const std::string legacy = reg.LegacyCommandString();
    if (legacy.empty()) continue;
    common::ReplaceAll(text, "command = " + tomlQuote(legacy),
               "command = " + tomlQuote(reg.CommandString()));
  }
  return text;
}

std::string ensureCodexHooksFeatureEnabled(std::string_view text) {
  const std::vector<std::string_view> views = splitLines(text);
  if (views.size() == 1 && common::TrimSpace(views[0]).empty()) return std::string(kFeaturesBlock);
  size_t header = views.size();
  for (size_t i = 0; i < views.size(); ++i) {
    if (tomlHeaderText(views[i]) == "[features]") {
      header = i;
      break;
    }
  }
  if (header == views.size()) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!common::TrimSpace(out).empty()) out += '\n';
    out += kFeaturesBlock;
    return out;
  }
  std::vector<std::string> lines(views.begin(), views.end());
  size_t stop = header + 1;
  for (; stop < lines.size() && !isTOMLTableHeader(lines[stop]); ++stop) {
    if (auto key = tomlBareKey(lines[stop]); key && *key == "hooks") {
      // The whole line (value and any comment) is replaced; a CRLF line keeps its CR.
      lines[stop] = lines[stop].ends_with('\r') ? "hooks = true\r" : "hooks = true";
      return joinLines(lines);
    }
  }
  // Past the last line: the empty remainder after a final newline is not a
  // line, so the key goes before it.
  if (stop == lines.size() && lines.back().empty()) --stop;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(stop), "hooks = true");
  return joinLines(lines);
}

std::string appendCodexHookRegistrations(std::string text,
                                         const std::vector<const HookRegistration*>& regs) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!common::TrimSpace(text).empty()) text += '\n';
  for (const HookRegistration* reg : regs) {
    text += "\n[[hooks." + reg->Event + "]]\n\n[[hooks." + reg->Event +
            ".hooks]]\ntype = \"command\"\ncommand = " + tomlQuote(reg->CommandString()) + "\n";
  }
  return text;
}

// Drops whole lines of white space at the end of a text that ends with a newline.
void trimTrailingBlankLines(std::string& text) {
  while (!text.empty() && text.back() == '\n') {
    const size_t prev = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    const size_t start = prev == std::string::npos ? 0 : prev + 1;
    if (!common::TrimSpace(std::string_view(text).substr(start)).empty()) return;
    text.erase(start);
  }
}

// True when the block parses on its own and its "Stop" and "SessionStart"
// groups hold at least one command, all of them the program's own.
bool codexHookBlockContainsOnlyWyrlCommands(std::string_view block) {
  auto decoded = decodeCodexConfig(block, "Codex hook block");
  if (!decoded) return false;
  size_t counted = 0;
  for (const auto* groups : {&decoded->config.Hooks.Stop, &decoded->config.Hooks.SessionStart}) {
    for (const codexHookGroup& g : *groups) {
      for (const codexHookCommand& c : g.Hooks) {
        if (c.Command.empty()) continue;
        ++counted;
        if (!isWyrlCommand(c.Command)) return false;
      }
    }
  }
  return counted > 0;
}

// Cuts out every top-level hook block (its header, its inner command tables
// and their keys) that holds only the program's commands; everything else is
// copied byte for byte.
std::string removeCodexSimpleWyrlHookGroups(std::string_view text) {
  const std::vector<std::string_view> lines = splitLinesKeepEnds(text);
  std::string out;
  size_t i = 0;
  while (i < lines.size()) {
    if (!isCodexTopLevelHookTable(lines[i])) {
      out += lines[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < lines.size() && !(isTOMLTableHeader(lines[j]) && !isCodexInnerHookTable(lines[j])))
      ++j;
    std::string block;
    for (size_t k = i; k < j; ++k) block += lines[k];
    if (!codexHookBlockContainsOnlyWyrlCommands(block)) {
      out += block;
    } else if (j == lines.size()) {
      // The file ended with the dropped block: the blank lines that
      // separated it go too, so install and removal cycles do not pile up
      // empty lines at the end of the file.
      trimTrailingBlankLines(out);
    }
    i = j;
  }
  return out;
}

// The file's text; a missing file is the empty text.
Result<std::string> readCodexConfigText(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) {
    if (is(text.error(), common::kFileNotFound)) return std::string();
    return fail(text.error());
  }
  return std::move(*text);
}

Status writeCodexConfigText(const std::string& path, std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return writeConfigFile(path, text);
}

}  // namespace

Result<std::string> CodexProvider::configDir() const {
  if (!configDir_.empty()) return configDir_;
  auto home = platform::HomeDir();
  if (!home) return failWrap("resolving home directory", home.error());
  return platform::JoinPath(*home, ".codex");
}

Result<std::string> CodexProvider::HooksFilePath() const {
  auto dir = configDir();
  if (!dir) return fail(dir.error());
  return platform::JoinPath(*dir, "config.toml");
}

Result<std::string> CodexProvider::LegacyHooksFilePath() const {
  auto dir = configDir();
  if (!dir) return fail(dir.error());
  return platform::JoinPath(*dir, "hooks.json");
}

bool CodexProvider::IsInstalled() const {
  auto dir = configDir();
  return dir && common::Exists(*dir);
}

std::vector<HookRegistration> CodexProvider::HookRegistrations(
    const std::string& executable) const {
  return {
      {"Stop", executable, {"hook", "codex", "Stop"}, false},
      {"SessionStart", executable, {"hook", "codex", "SessionStart"}, false},
  };
}

Status CodexProvider::InstallHooks(const std::string& executable) const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  auto text = readCodexConfigText(*path);
  if (!text) return fail(text.error());
  auto original = decodeCodexConfig(*text, *path);
  if (!original) return fail(original.error());

  const std::vector<HookRegistration> regs = HookRegistrations(executable);
  // With both command forms present the program's blocks are cut out and
  // added again below; otherwise legacy command lines are rewritten in place.
  std::string working = codexHasBothCommandForms(original->config, regs)
                            ? removeCodexSimpleWyrlHookGroups(*text)
                            : migrateCodexLegacyHookCommands(*text, regs);
  auto cleaned = decodeCodexConfig(working, *path);
  if (!cleaned) return fail(cleaned.error());
  const std::vector<HookStatus> statuses = checkHooksInConfig(regs, cleaned->config);

  working = ensureCodexHooksFeatureEnabled(working);
  std::vector<const HookRegistration*> pending;
  for (const HookRegistration& reg : regs) {
    const HookStatus* st = nullptr;
    for (const HookStatus& s : statuses) {
      if (s.Event == reg.Event) {
        st = &s;
        break;
      }
    }
    if (st != nullptr && st->Installed) continue;
    if (st != nullptr && st->Conflict) {
      logger::Warn("hook conflict, different wyrl path registered", "provider", Name(), "event",
                   reg.Event);
      continue;
    }
    pending.push_back(&reg);
  }
  if (!pending.empty()) working = appendCodexHookRegistrations(std::move(working), pending);

  auto edited = decodeCodexConfig(working, *path);
  if (!edited) return fail(edited.error());
  if (auto r = checkOnlyOwnedPartsChanged(original->document, edited->document, *path); !r)
    return r;
  return writeCodexConfigText(*path, std::move(working));
}

Status CodexProvider::RemoveHooks() const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  auto text = common::ReadFile(*path);
  if (!text) {
    if (is(text.error(), common::kFileNotFound)) return {};
    return fail(text.error());
  }
  if (text->empty()) return {};
  auto original = decodeCodexConfig(*text, *path);
  if (!original) return fail(original.error());
  std::string removed = removeCodexSimpleWyrlHookGroups(*text);
  if (removed == *text) return {};
  auto edited = decodeCodexConfig(removed, *path);
  if (!edited) return fail(edited.error());
  if (auto r = checkOnlyOwnedPartsChanged(original->document, edited->document, *path); !r)
    return r;
  return writeCodexConfigText(*path, std::move(removed));
}

Result<std::vector<HookStatus>> CodexProvider::CheckHooks(const std::string& executable) const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  const std::vector<HookRegistration> regs = HookRegistrations(executable);
  auto text = readCodexConfigText(*path);
  if (!text) return fail(text.error());
  if (common::TrimSpace(*text).empty()) {
    return blankStatuses(regs);
  }
  auto decoded = decodeCodexConfig(*text, *path);
  if (!decoded) return fail(decoded.error());
  return checkHooksInConfig(regs, decoded->config);
}

Result<bool> CodexProvider::CheckHooksFeatureEnabled() const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  auto text = readCodexConfigText(*path);
  if (!text) return fail(text.error());
  if (common::TrimSpace(*text).empty()) return false;
  auto decoded = decodeCodexConfig(*text, *path);
  if (!decoded) return fail(decoded.error());
  return decoded->config.Features.Hooks.value_or(false);
}

Result<bool> CodexProvider::CheckHooksTrustPresent() const {
  auto path = HooksFilePath();
  if (!path) return fail(path.error());
  auto text = readCodexConfigText(*path);
  if (!text) return fail(text.error());
  if (common::TrimSpace(*text).empty()) return false;
  auto decoded = decodeCodexConfig(*text, *path);
  if (!decoded) return fail(decoded.error());
  return decoded->config.Hooks.hasTrustedState();
}

}  // namespace wyrl::codex
