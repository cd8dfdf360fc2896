#include "agents/codex/redact.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "agents/codex/fields.hpp"
#include "agents/codex/session_files.hpp"
#include "internal/common/linereader.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/patchstats/patchstats.hpp"
#include "internal/patchstats/shellwrite.hpp"
#include "internal/platform/platform.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace wyrl::codex {
namespace {

using json::Value;

// What secret scrubbing leaves alone: identifiers, names, models, times,
// git coordinates and encrypted reasoning, at the top of a record (and the
// git and content-block members that carry them). Everything deeper is
// scrubbed whatever its name.
const secretscan::SkipScope& recordScope() {
  static const secretscan::SkipScope scope(
      secretscan::KeySet{"id", "type", "name", "call_id", "role", "model", "timestamp",
                         "session_id", "branch", "commit_hash", "encrypted_content"},
      {{"git", secretscan::SkipScope(secretscan::KeySet{"branch", "commit_hash"})},
       {"content", secretscan::SkipScope(secretscan::KeySet{"type"})}});
  return scope;
}

// A line of the current shape: the envelope's own members and the record.
const secretscan::SkipScope& envelopeScope() {
  static const secretscan::SkipScope scope(secretscan::KeySet{"timestamp", "type"},
                                           {{"payload", recordScope()}});
  return scope;
}

std::optional<std::string> stringMember(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (v == nullptr || v->type() != json::Type::String) return std::nullopt;
  if (!v->isRaw()) return v->str();
  auto s = v->asString();
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Instructions leave as a short hash (equal texts can be recognised, not
// read) with their size.
Value instructionsStub(std::string_view text) {
  Value v = Value::Object();
  v.set("hash", Value::String(crypto::Sha256Hex(text).substr(0, 16)));
  v.set("num_chars", Value::Int(common::CountChars(text)));
  v.set("num_lines", Value::Int(common::CountLines(text)));
  return v;
}

bool isAbortNotice(std::string_view s) {
  constexpr std::string_view prefix = "aborted by user after ";
  if (!s.starts_with(prefix) || !s.ends_with("s")) return false;
  s = s.substr(prefix.size(), s.size() - prefix.size() - 1);
  auto digits = [](std::string_view d) {
    return !d.empty() &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return digits(s);
  return digits(s.substr(0, dot)) && digits(s.substr(dot + 1));
}

// The header lines a shell tool writes before its output. Only these leave
// when the output has no "Output:" marker to split at.
bool isHeaderLine(std::string_view l) {
  static constexpr std::string_view prefixes[] = {"Command: ",
                                                  "Chunk ID: ",
                                                  "Wall time: ",
                                                  "Process exited with code ",
                                                  "Process running with session ID ",
                                                  "Original token count: ",
                                                  "Total output lines: ",
                                                  "Exit code: ",
                                                  "Duration: "};
  return std::any_of(std::begin(prefixes), std::end(prefixes),
                     [&](std::string_view p) { return l.starts_with(p); });
}

// The leading run of header lines (joined by "\n") and the offset where the
// rest begins.
std::pair<std::string_view, size_t> headerRun(std::string_view text) {
  size_t end = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view l =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!isHeaderLine(l)) break;
    end = pos + l.size();
    if (nl == std::string_view::npos) {
      pos = text.size();
      break;
    }
    pos = nl + 1;
  }
  return {text.substr(0, end), end == 0 ? 0 : std::min(end + 1, text.size())};
}

// Deep walks --------------------------------------------------------------------

// Members that name or classify rather than carry content.
bool isNamingKey(std::string_view k) {
  static constexpr std::string_view exact[] = {
      "type", "id", "call_id", "name", "status", "kind", "server", "tool", "event_name", "turn_id"};
  return std::any_of(std::begin(exact), std::end(exact),
                     [&](std::string_view e) { return k == e; });
}

// Runs fn(text value, under a naming member) on every string inside v and
// reports whether any call changed one. Iterative: a line may nest as deep
// as the parser allows. fn may replace the string value it is given.
template <class Fn>
bool forEachString(Value& root, Fn fn) {
  std::vector<std::pair<Value*, bool>> stack{{&root, false}};
  bool changed = false;
  while (!stack.empty()) {
    auto [v, naming] = stack.back();
    stack.pop_back();
    if (v->isString()) {
      changed |= fn(*v, naming);
    } else if (v->isArray()) {
      for (auto& item : v->items()) stack.emplace_back(&item, naming);
    } else if (v->isObject()) {
      for (const auto& e : v->entries()) stack.emplace_back(v->find(e.key), isNamingKey(e.key));
    }
  }
  return changed;
}

// Every text beginning with "data:" becomes its image stub, at any depth.
bool stripInlineImages(Value& v) {
  return forEachString(v, [](Value& s, bool) {
    if (!s.str().starts_with("data:")) return false;
    s = imageMetaFromDataURL(s.str());
    return true;
  });
}

// The size statistics of every text in a value, joined by newlines.
Value statsOfAll(Value v) {
  std::string joined;
  bool first = true;
  forEachString(v, [&](Value& s, bool) {
    if (!first) joined += '\n';
    joined += s.str();
    first = false;
    return false;
  });
  return common::TextSizeStatsJSON(joined);
}

// An output of unknown shape: texts under naming members (up to a short
// length) stay, every other text becomes size statistics.
bool outputToStats(Value& v) {
  return forEachString(v, [](Value& s, bool naming) {
    if (naming && s.str().size() <= 256) return false;
    s = common::TextSizeStatsJSON(s.str());
    return true;
  });
}

// The gate ------------------------------------------------------------------
//
// Before any rule runs, each record is held against the table of what the
// redactor knows (fields.cpp): a member the table does not name, a value of a
// shape it does not expect (a text where members were expected, members
// where a text was), and a long text under a short name leave as outputs of
// unknown shape do. Statistics and removals the table prescribes happen here
// too; stubs are the rules' work below.

// The table's rows for one record kind, as a tree of member paths.
struct FieldNode {
  std::optional<Fate> leaf;     // a text (or number, boolean, null) here
  std::optional<Fate> subtree;  // this value and everything below, whatever its shape
  std::map<std::string, FieldNode, std::less<>> members;
  std::unique_ptr<FieldNode> anyMember;  // "*"
  std::unique_ptr<FieldNode> items;      // "[]"
};

bool kindMatches(std::string_view pattern, std::string_view key) {
  if (pattern.ends_with('*')) return key.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == key;
}

void addPath(FieldNode& root, std::string_view path, Fate fate) {
  FieldNode* n = &root;
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view seg = path.substr(0, dot);
    if (seg == "**") {
      n->subtree = fate;
      return;
    }
    if (seg == "[]" || seg == "*") {
      auto& next = seg == "[]" ? n->items : n->anyMember;
      if (!next) next = std::make_unique<FieldNode>();
      n = next.get();
    } else {
      n = &n->members.try_emplace(std::string(seg)).first->second;
    }
    if (dot == std::string_view::npos) {
      n->leaf = fate;
      return;
    }
    path.remove_prefix(dot + 1);
  }
}

// The tree for a record key ("session_meta", "response_item/message", …),
// or null when no row names the kind (the "*" rows alone do not make a kind
// known).
std::shared_ptr<const FieldNode> buildFieldTree(std::string_view key) {
  auto root = std::make_shared<FieldNode>();
  bool known = false;
  for (const Field& f : Fields()) {
    if (f.Kind == "line" || !(f.Kind == "*" || kindMatches(f.Kind, key))) continue;
    known |= f.Kind != "*";
    addPath(*root, f.Path, f.What);
  }
  if (!known) return nullptr;
  return root;
}

std::shared_ptr<const FieldNode> fieldTree(const std::string& key) {
  // Per thread, so redactions running side by side share nothing; bounded,
  // as a hostile file may name any number of item types.
  thread_local std::unordered_map<std::string, std::shared_ptr<const FieldNode>> cache;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto tree = buildFieldTree(key);
  if (cache.size() < 512) cache.emplace(key, tree);
  return tree;
}

const FieldNode& envelopeTree() {
  static const FieldNode tree = [] {
    FieldNode t;
    for (const Field& f : Fields())
      if (f.Kind == "line") addPath(t, f.Path, f.What);
    return t;
  }();
  return tree;
}

enum class Gate { Same, Changed, Erase };

Gate fateOfText(Value& v, Fate fate) {
  switch (fate) {
    case Fate::Name:
      if (v.str().size() <= kMaxNameBytes) return Gate::Same;
      v = common::TextSizeStatsJSON(v.str());
      return Gate::Changed;
    case Fate::Statistics:
      v = common::TextSizeStatsJSON(v.str());
      return Gate::Changed;
    case Fate::Removed:
      return Gate::Erase;
    case Fate::Kept:
    case Fate::Scrubbed:
    case Fate::Stub:
      return Gate::Same;
  }
  return Gate::Same;
}

Gate fateOfTree(Value& v, Fate fate) {
  switch (fate) {
    case Fate::Name:
      return forEachString(v,
                           [](Value& s, bool) {
                             if (s.str().size() <= kMaxNameBytes) return false;
                             s = common::TextSizeStatsJSON(s.str());
                             return true;
                           })
                 ? Gate::Changed
                 : Gate::Same;
    case Fate::Statistics:
      return outputToStats(v) ? Gate::Changed : Gate::Same;
    case Fate::Removed:
      return Gate::Erase;
    case Fate::Kept:
    case Fate::Scrubbed:
    case Fate::Stub:
      return Gate::Same;
  }
  return Gate::Same;
}

Gate gateValue(Value& v, const FieldNode& n);

bool gateMembers(Value& obj, const FieldNode& n) {
  bool changed = false;
  std::vector<std::string> erase;
  for (const auto& e : obj.entries()) {
    Value* child = obj.find(e.key);
    const FieldNode* cn = nullptr;
    if (auto it = n.members.find(e.key); it != n.members.end()) {
      cn = &it->second;
    } else if (n.anyMember) {
      cn = n.anyMember.get();
    }
    if (cn == nullptr) {
      changed |= outputToStats(*child);
      continue;
    }
    switch (gateValue(*child, *cn)) {
      case Gate::Same:
        break;
      case Gate::Changed:
        changed = true;
        break;
      case Gate::Erase:
        erase.push_back(e.key);
        break;
    }
  }
  for (const auto& k : erase) changed |= obj.erase(k);
  return changed;
}

Gate gateValue(Value& v, const FieldNode& n) {
  if (v.isNull() || v.isBool() || v.isNumber()) {
    if ((n.leaf && *n.leaf == Fate::Removed) || (n.subtree && *n.subtree == Fate::Removed))
      return Gate::Erase;
    return Gate::Same;
  }
  if (v.isString() && n.leaf) return fateOfText(v, *n.leaf);
  if (n.subtree) return fateOfTree(v, *n.subtree);
  bool changed = false;
  if (v.isObject() && (!n.members.empty() || n.anyMember)) {
    changed = gateMembers(v, n);
  } else if (v.isArray() && n.items) {
    for (auto& item : v.items()) {
      switch (gateValue(item, *n.items)) {
        case Gate::Same:
          break;
        case Gate::Changed:
          changed = true;
          break;
        case Gate::Erase:
          // No row removes list elements; one that did would leave
          // statistics in its place, keeping the list's length.
          outputToStats(item);
          changed = true;
          break;
      }
    }
  } else {
    // Not the shape the table expects here.
    changed = outputToStats(v);
  }
  return changed ? Gate::Changed : Gate::Same;
}

// A record under rewrite: its kind (the line type of the envelope, or the
// kind an older-format line stands for) and its item type.
struct Record {
  Value& p;
  std::string kind;
  std::string itemType;
  bool changed = false;

  void set(std::string_view key, Value v) {
    p.set(key, std::move(v));
    changed = true;
  }
  void erase(std::string_view key) { changed |= p.erase(key); }
  // Replaces a text member by f(text).
  template <class F>
  void mapText(std::string_view key, F f) {
    if (auto s = stringMember(p, key)) set(key, f(*s));
  }
};

// Steps on the record ---------------------------------------------------------

void stripSessionMeta(Record& r) {
  if (r.kind != "session_meta") return;
  if (Value* git = r.p.find("git"); git != nullptr && git->isObject()) {
    if (git->erase("repository_url")) r.changed = true;
  }
  if (Value* bi = r.p.find("base_instructions"); bi != nullptr && bi->isObject()) {
    if (auto text = stringMember(*bi, "text")) r.set("base_instructions", instructionsStub(*text));
  }
  r.mapText("instructions", instructionsStub);
}

void stripTurnContext(Record& r) {
  if (r.kind != "turn_context") return;
  r.mapText("user_instructions", instructionsStub);
  r.mapText("developer_instructions", instructionsStub);
  Value* mode = r.p.find("collaboration_mode");
  if (mode == nullptr || !mode->isObject()) return;
  Value* settings = mode->find("settings");
  if (settings == nullptr || !settings->isObject()) return;
  if (auto text = stringMember(*settings, "developer_instructions")) {
    settings->set("developer_instructions", instructionsStub(*text));
    r.changed = true;
  }
}

// Reasoning of any kind (items, events, their deltas) keeps only its
// encrypted form.
void stripReasoning(Record& r) {
  if (r.itemType.find("reasoning") == std::string::npos) return;
  for (const char* k : {"summary", "content", "text", "delta", "raw_content", "summary_text"})
    r.erase(k);
}

void stripUserImages(Record& r) {
  if (r.kind != "event_msg" || r.itemType != "user_message") return;
  const Value* images = r.p.find("images");
  if (images != nullptr && images->isArray() && !images->items().empty() &&
      std::all_of(images->items().begin(), images->items().end(),
                  [](const Value& x) { return x.isString(); })) {
    Value list = Value::Array();
    for (const auto& x : images->items()) list.push_back(imageMetaFromDataURL(x.str()));
    r.set("images", std::move(list));
  }
  const Value* local = r.p.find("local_images");
  if (local != nullptr && local->isArray() && !local->items().empty() &&
      std::all_of(local->items().begin(), local->items().end(),
                  [](const Value& x) { return x.isString(); })) {
    Value list = Value::Array();
    for (size_t i = 0; i < local->items().size(); ++i) list.push_back(Value::Object());
    r.set("local_images", std::move(list));
  }
}

// A repository's instruction file pasted into a prompt: after the marker
// line, the body (inside <INSTRUCTIONS> when tagged) becomes the
// instructions stub. The same for the older <user_instructions> wrapper.
bool stubInstructionFile(std::string& text) {
  std::string_view open, close;
  size_t start;
  if (text.starts_with("# AGENTS.md instructions for ")) {
    open = "<INSTRUCTIONS>";
    close = "</INSTRUCTIONS>";
    start = text.find(open);
    if (start == std::string::npos) {
      // No tags: the marker is the first line, the rest is the file.
      size_t nl = text.find('\n');
      if (nl == std::string::npos) return false;
      text = text.substr(0, nl + 1) +
             json::Encode(instructionsStub(std::string_view(text).substr(nl + 1)));
      return true;
    }
  } else if (text.starts_with("<user_instructions>")) {
    open = "<user_instructions>";
    close = "</user_instructions>";
    start = 0;
  } else {
    return false;
  }
  const size_t bodyStart = start + open.size();
  size_t end = text.find(close, bodyStart);
  if (end == std::string::npos) end = text.size();
  std::string out = text.substr(0, bodyStart);
  out += json::Encode(instructionsStub(std::string_view(text).substr(bodyStart, end - bodyStart)));
  out.append(text, end, std::string::npos);
  text = std::move(out);
  return true;
}

// A command typed at the prompt ("!cmd") is recorded with its output inside
// <user_shell_command>…<result>…</result>: the result goes the way a shell
// tool's output goes.
bool redactShellCommandResult(std::string& text) {
  if (!text.starts_with("<user_shell_command>")) return false;
  constexpr std::string_view open = "<result>", close = "</result>";
  const size_t start = text.find(open);
  if (start == std::string::npos) return false;
  const size_t bodyStart = start + open.size();
  size_t end = text.rfind(close);
  if (end == std::string::npos || end < bodyStart) end = text.size();
  std::string_view body = std::string_view(text).substr(bodyStart, end - bodyStart);
  std::string lead = body.starts_with("\n") ? "\n" : "";
  std::string red = lead + redactFunctionCallOutput(body.substr(lead.size()));
  if (red == body) return false;
  text = text.substr(0, bodyStart) + red + text.substr(end);
  return true;
}

// A skill the agent loads is its instruction file expanded into the
// conversation: <skill>, its <name> and <path> lines, the file, </skill>.
// The tags and the name and path lines stay; the file becomes the
// instructions stub text.
bool stubSkillBody(std::string& text) {
  constexpr std::string_view open = "<skill>", close = "</skill>";
  std::string_view t = common::TrimSpace(text);
  if (!t.starts_with(open)) return false;
  t.remove_prefix(open.size());
  if (t.ends_with(close)) t.remove_suffix(close.size());
  std::string head(open);
  // The leading <name>…</name> and <path>…</path> lines.
  for (std::string_view tag : {std::string_view("name"), std::string_view("path")}) {
    std::string_view rest = t;
    size_t lead = 0;
    while (lead < rest.size() && rest[lead] == '\n') ++lead;
    rest.remove_prefix(lead);
    const std::string tagOpen = "<" + std::string(tag) + ">";
    const std::string tagClose = "</" + std::string(tag) + ">";
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxNameBytes * 4 || !line.starts_with(tagOpen) || !line.ends_with(tagClose))
      break;
    head += "\n";
    head += line;
    t = rest.substr(line.size());
  }
  while (t.starts_with("\n")) t.remove_prefix(1);
  while (t.ends_with("\n")) t.remove_suffix(1);
  text = head + "\n" + json::Encode(instructionsStub(t)) + "\n" + std::string(close);
  return true;
}

bool redactPromptText(std::string& text) {
  return stubInstructionFile(text) || stubSkillBody(text) || redactShellCommandResult(text);
}

// A developer message is instructions the agent gives the model (its own and
// those of the user's configuration, copies of the turn settings): each text
// becomes the instructions stub, inside its wrapping tag when it has one.
bool stubDeveloperText(std::string& text) {
  std::string_view t = text;
  std::string open, close;
  if (t.starts_with("<")) {
    size_t gt = t.find('>');
    if (gt != std::string_view::npos && gt > 1 && t.find('\n') > gt) {
      open = std::string(t.substr(0, gt + 1));
      close = "</" + open.substr(1);
      if (common::TrimSpace(t).ends_with(close)) {
        std::string_view trimmed = common::TrimSpace(t);
        t = trimmed.substr(open.size(), trimmed.size() - open.size() - close.size());
      } else {
        open.clear();
        close.clear();
      }
    }
  }
  text = open + json::Encode(instructionsStub(t)) + close;
  return true;
}

void redactPrompts(Record& r) {
  if (r.kind == "event_msg" && r.itemType == "user_message") {
    if (auto s = stringMember(r.p, "message"); s && redactPromptText(*s))
      r.set("message", Value::String(std::move(*s)));
    return;
  }
  if (r.kind != "response_item" || r.itemType != "message") return;
  Value* content = r.p.find("content");
  if (content == nullptr || !content->isArray()) return;
  const bool developer = stringMember(r.p, "role") == "developer";
  for (auto& block : content->items()) {
    if (!block.isObject()) continue;
    auto s = stringMember(block, "text");
    if (s && (developer ? stubDeveloperText(*s) : redactPromptText(*s))) {
      block.set("text", Value::String(std::move(*s)));
      r.changed = true;
    }
  }
}

void redactToolOutput(Record& r) {
  if (r.kind != "response_item" || r.itemType != "function_call_output") return;
  Value* out = r.p.find("output");
  if (out == nullptr) return;
  if (out->isString()) {
    std::string red = redactFunctionCallOutput(out->str());
    if (red != out->str()) r.set("output", Value::String(std::move(red)));
    return;
  }
  if (!out->isArray()) return;
  // A list of content items: each text goes the way a text output goes;
  // images are left to the image step.
  for (auto& item : out->items()) {
    if (item.isString()) {
      std::string red = redactFunctionCallOutput(item.str());
      if (red != item.str()) {
        item = Value::String(std::move(red));
        r.changed = true;
      }
      continue;
    }
    if (!item.isObject()) continue;
    if (auto s = stringMember(item, "text")) {
      std::string red = redactFunctionCallOutput(*s);
      if (red != *s) {
        item.set("text", Value::String(std::move(red)));
        r.changed = true;
      }
    }
  }
}

void redactApplyPatchInput(Record& r) {
  if (r.kind != "response_item" || r.itemType != "custom_tool_call") return;
  if (stringMember(r.p, "name") != "apply_patch") return;
  r.mapText("input", [](const std::string& patch) {
    return patchstats::ToJSON(patchstats::BuildApplyPatchMetadata(patch));
  });
}

// A file written through the shell carries its body in the command: the
// argument vector of a shell call (`apply_patch PATCH`, `bash -lc SCRIPT`)
// and a script given as text lose their bodies to statistics.
bool stripArgv(Value* v) {
  if (v == nullptr || !v->isArray()) return false;
  std::vector<std::string> argv;
  for (const auto& item : v->items()) {
    if (!item.isString()) return false;
    argv.push_back(item.str());
  }
  if (patchstats::StripArgvBodies(argv) == 0) return false;
  Value list = Value::Array();
  for (auto& a : argv) list.push_back(Value::String(std::move(a)));
  *v = std::move(list);
  return true;
}

bool stripScript(Value& obj, std::string_view key) {
  auto text = stringMember(obj, key);
  if (!text) return false;
  auto stripped = patchstats::StripShellBodies(*text);
  if (stripped.Replaced == 0) return false;
  obj.set(key, Value::String(std::move(stripped.Command)));
  return true;
}

void redactShellBodies(Record& r) {
  if (r.kind == "response_item" && r.itemType == "function_call") {
    // The arguments are JSON inside a text: {"command": [...]} or {"cmd": "..."}.
    auto args = stringMember(r.p, "arguments");
    if (!args) return;
    auto parsed = json::Parse(*args);
    if (!parsed || !parsed->isObject()) return;
    bool changed = stripArgv(parsed->find("command"));
    if (stripScript(*parsed, "cmd")) changed = true;
    if (stripScript(*parsed, "command")) changed = true;
    if (changed) r.set("arguments", Value::String(json::Encode(*parsed)));
  } else if (r.kind == "response_item" && r.itemType == "local_shell_call") {
    if (Value* action = r.p.find("action"); action != nullptr && action->isObject()) {
      if (stripArgv(action->find("command"))) r.changed = true;
    }
  } else if (r.kind == "event_msg" && r.itemType.starts_with("exec_command_")) {
    if (stripArgv(r.p.find("command"))) r.changed = true;
    if (Value* parsed = r.p.find("parsed_cmd"); parsed != nullptr && parsed->isArray()) {
      for (auto& c : parsed->items()) {
        if (c.isObject() && stripScript(c, "cmd")) r.changed = true;
      }
    }
  }
}

void redactCustomToolOutput(Record& r) {
  if (r.kind != "response_item" || r.itemType != "custom_tool_call_output") return;
  r.mapText("output", [](const std::string& text) {
    // The output text is JSON: its "output" goes, its "metadata" (exit
    // code, duration) stays as far as it holds numbers and short names;
    // members of any other name go with the output.
    auto parsed = json::Parse(text);
    if (parsed && parsed->isObject() && parsed->find("output") != nullptr) {
      Value rest = Value::Object();
      if (const Value* meta = parsed->find("metadata")) {
        Value m = *meta;
        outputToStats(m);
        rest.set("metadata", std::move(m));
      }
      return Value::String(json::Encode(rest));
    }
    return Value::String("");
  });
}

// An image given by URL in a message's or a tool output's content items
// leaves as its stub, whether a data URL or a link.
void stubImageURLs(Record& r) {
  if (r.kind != "response_item") return;
  const char* list = r.itemType == "message"                ? "content"
                     : r.itemType == "function_call_output" ? "output"
                                                            : nullptr;
  if (list == nullptr) return;
  Value* items = r.p.find(list);
  if (items == nullptr || !items->isArray()) return;
  for (auto& item : items->items()) {
    if (!item.isObject()) continue;
    if (auto url = stringMember(item, "image_url")) {
      item.set("image_url", imageMetaFromDataURL(*url));
      r.changed = true;
    }
  }
}

// The "changes" of a patch event, path → change, as file statistics. A
// change gives its type and either a unified diff or (added or deleted
// files, in the nested {"add": {...}} shape too) the file's content.
Value changesToFileMetas(const Value* changes) {
  Value list = Value::Array();
  if (changes == nullptr || !changes->isObject()) return list;
  for (const auto& e : changes->entries()) {
    if (!e.value.isObject()) return Value::Array();
    const Value* change = &e.value;
    std::string type = stringMember(*change, "type").value_or("");
    if (type.empty() && change->entries().size() == 1 && change->entries()[0].value.isObject()) {
      type = change->entries()[0].key;
      change = &change->entries()[0].value;
    }
    patchstats::FileMeta f;
    if (auto diff = stringMember(*change, "unified_diff")) {
      f = patchstats::FileMetaFromUnifiedDiff(*diff);
    } else if (auto content = stringMember(*change, "content")) {
      auto s = common::TextSizeStats(*content);
      f.NumLines = s.NumLines;
      f.NumWords = s.NumWords;
      f.NumChars = s.NumChars;
      if (type == "add") f.LinesAdded = s.NumLines;
      if (type == "delete") f.LinesRemoved = s.NumLines;
    }
    f.Path = e.key;
    f.PatchType = type;
    list.push_back(patchstats::ToJSON(f));
  }
  return list;
}

void redactPatchEvents(Record& r) {
  if (r.kind != "event_msg") return;
  if (r.itemType == "patch_apply_end" || r.itemType == "patch_apply_begin") {
    r.erase("stdout");
    r.erase("stderr");
    if (const Value* changes = r.p.find("changes")) r.set("changes", changesToFileMetas(changes));
  } else if (r.itemType == "turn_diff") {
    r.mapText("unified_diff", [](const std::string& diff) {
      return patchstats::ToJSON(patchstats::FileMetaFromUnifiedDiff(diff));
    });
  }
}

// Command and tool output carried by events and items the rules above do
// not name (command ends, output deltas, MCP results, hook runs, other tool
// outputs): size statistics.
void redactOtherOutputs(Record& r) {
  if (r.kind == "event_msg") {
    for (const char* k : {"stdout", "stderr", "aggregated_output", "formatted_output", "chunk"})
      r.mapText(k, common::TextSizeStatsJSON);
    if (r.itemType.starts_with("mcp_tool_call") || r.itemType.starts_with("hook_")) {
      for (const char* k : {"result", "output", "run"}) {
        Value* v = r.p.find(k);
        if (v != nullptr && outputToStats(*v)) r.changed = true;
      }
    }
    return;
  }
  if (r.kind == "response_item" && r.itemType.ends_with("_output") &&
      r.itemType != "function_call_output" && r.itemType != "custom_tool_call_output") {
    Value* v = r.p.find("output");
    if (v != nullptr && outputToStats(*v)) r.changed = true;
  }
}

// A compacted history is the conversation retold: size statistics.
void redactCompacted(Record& r) {
  if (r.kind != "compacted") return;
  r.mapText("message", common::TextSizeStatsJSON);
  if (const Value* h = r.p.find("replacement_history"); h != nullptr && !h->isNull())
    r.set("replacement_history", statsOfAll(*h));
}

// The key the table knows a record by: the kind alone for records without
// item types, else kind + "/" + item type.
std::string recordKey(const Record& r) {
  if (r.kind == "response_item" || r.kind == "event_msg") return r.kind + "/" + r.itemType;
  return r.kind;
}

void rewriteRecord(Record& r) {
  auto tree = fieldTree(recordKey(r));
  if (!tree) {
    // A kind the table does not know (one a newer Codex writes) is not
    // known to be free of content.
    if (outputToStats(r.p)) r.changed = true;
    return;
  }
  if (gateValue(r.p, *tree) != Gate::Same) r.changed = true;
  if (!r.p.isObject()) return;
  stripSessionMeta(r);
  stripTurnContext(r);
  stripReasoning(r);
  stripUserImages(r);
  redactPrompts(r);
  redactToolOutput(r);
  redactApplyPatchInput(r);
  redactShellBodies(r);
  redactCustomToolOutput(r);
  redactPatchEvents(r);
  redactOtherOutputs(r);
  redactCompacted(r);
  stubImageURLs(r);
  if (stripInlineImages(r.p)) r.changed = true;
}

}  // namespace

std::string olderKind(const json::Value& obj) {
  if (obj.find("type") != nullptr) return "response_item";
  if (obj.find("record_type") != nullptr) return "state";
  return "session_meta";
}

namespace {

// The rewritten line, or nullopt when the line stays as it is.
std::optional<std::string> rewrite(std::string_view raw, secretscan::NameMemo& names,
                                   bool& unparsed) {
  unparsed = false;
  std::string_view t = common::TrimSpace(raw);
  if (t.empty()) return std::nullopt;
  auto top = json::ParseRawTop(t);
  if (!top) {
    // A line cut by a crash, or no JSON at all: it may hold any part of a
    // tool output, so only its size leaves.
    unparsed = true;
    return common::UnparsedLineJSON(t);
  }
  if (!top->isObject()) {
    // JSON, but not a record: numbers, booleans and nulls stay.
    auto v = json::Parse(t);
    if (!v) {
      unparsed = true;
      return common::UnparsedLineJSON(t);
    }
    if (!outputToStats(*v)) return std::nullopt;
    return json::Encode(*v);
  }
  const Value* payload = top->find("payload");
  std::string text;
  bool changed = false;
  const secretscan::SkipScope* scope = &envelopeScope();
  if (payload != nullptr) {
    auto p = json::Parse(payload->rawText());
    if (!p) {
      unparsed = true;
      return common::UnparsedLineJSON(t);
    }
    Record r{*p, stringMember(*top, "type").value_or(""), "", false};
    if (p->isObject()) r.itemType = stringMember(*p, "type").value_or("");
    rewriteRecord(r);
    // The envelope's own members: the line's time and type; anything else
    // is unknown. A raw text is never shorter than the text it encodes.
    std::vector<std::pair<std::string, Value>> envelope;
    for (const auto& e : top->entries()) {
      if (e.key == "payload") continue;
      const Value* member = top->find(e.key);
      if (envelopeTree().members.contains(e.key) && member->isRaw() &&
          member->rawText().size() <= kMaxNameBytes)
        continue;
      Result<Value> decoded =
          member->isRaw() ? json::Parse(member->rawText()) : Result<Value>(*member);
      if (!decoded) {
        unparsed = true;
        return common::UnparsedLineJSON(t);
      }
      Value one = Value::Object();
      one.set(e.key, std::move(*decoded));
      if (gateMembers(one, envelopeTree()))
        envelope.emplace_back(e.key, std::move(*one.find(e.key)));
    }
    for (auto& [k, v] : envelope) top->set(k, std::move(v));
    changed = !envelope.empty();
    if (r.changed) {
      top->set("payload", std::move(*p));
      changed = true;
    }
    if (changed) text = json::Encode(*top);
  } else {
    // An older-format line: the record is the line itself.
    scope = &recordScope();
    auto p = json::Parse(t);
    if (!p) {
      unparsed = true;
      return common::UnparsedLineJSON(t);
    }
    Record r{*p, olderKind(*p), stringMember(*p, "type").value_or(""), false};
    rewriteRecord(r);
    if (r.changed) {
      text = json::Encode(*p);
      changed = true;
    }
  }
  std::string_view current = changed ? std::string_view(text) : t;
  auto scrubbed = secretscan::ScrubJSON(current, *scope, &names);
  if (scrubbed.Changed) return std::move(scrubbed.Text);
  if (changed) return text;
  return std::nullopt;
}

}  // namespace

std::string lineSessionStart(std::string_view line) {
  if (line.find("session_meta") == std::string_view::npos) return "";
  auto members = json::ScanObject(common::TrimSpace(line));
  if (!members) return "";
  const json::Member* type = json::FindMember(*members, "type");
  if (type == nullptr || json::TypeOf(type->raw) != json::Type::String ||
      json::DecodeString(type->raw).value_or("") != "session_meta")
    return "";
  auto dashed = [](const std::vector<json::Member>& m) -> std::string {
    const json::Member* ts = json::FindMember(m, "timestamp");
    if (ts == nullptr || json::TypeOf(ts->raw) != json::Type::String) return "";
    return common::DashedTimestamp(json::DecodeString(ts->raw).value_or(""));
  };
  if (const json::Member* payload = json::FindMember(*members, "payload")) {
    if (json::TypeOf(payload->raw) == json::Type::Object) {
      if (auto pm = json::ScanObject(payload->raw)) {
        if (std::string s = dashed(*pm); !s.empty()) return s;
      }
    }
  }
  return dashed(*members);
}

std::string rawSessionStart(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (std::string s = lineSessionStart(l); !s.empty()) return s;
  }
  return "";
}

std::optional<int64_t> parseCodexExitCode(std::string_view text) {
  size_t at = std::string_view::npos;
  size_t skip = 0;
  for (std::string_view marker :
       {std::string_view("Process exited with code "), std::string_view("Exit code: ")}) {
    size_t pos = text.find(marker);
    if (pos < at) {
      at = pos;
      skip = marker.size();
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + skip;
  int64_t code = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (code > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
    code = code * 10 + (text[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return code;
}

std::string redactFunctionCallOutput(std::string_view output) {
  if (isAbortNotice(common::TrimSpace(output))) return std::string(output);
  constexpr std::string_view marker = "\nOutput:\n";
  std::string_view head, body;
  size_t pos = output.find(marker);
  if (pos != std::string_view::npos) {
    head = output.substr(0, pos);
    body = output.substr(pos + marker.size());
  } else {
    // Without the marker only the recognised header lines can be told from
    // the output: they stay, everything else counts as output.
    auto [run, rest] = headerRun(output);
    head = run;
    body = output.substr(rest);
  }
  // The code is read from the header only: an output may quote another
  // command's exit line.
  auto code = parseCodexExitCode(head);
  if (code && *code != 0) {
    return std::string(head) + std::string(marker) +
           common::TrimFailureSnippet(common::TrimSpace(body));
  }
  if (pos != std::string_view::npos) return std::string(head) + std::string(marker);
  if (code) return std::string(head);
  return "";
}

json::Value imageMetaFromDataURL(std::string_view url) {
  Value v = Value::Object();
  if (!url.starts_with("data:")) {
    v.set("size_bytes", Value::Int(static_cast<int64_t>(url.size())));
    return v;
  }
  std::string_view rest = url.substr(5);
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) {
    v.set("size_bytes", Value::Int(static_cast<int64_t>(url.size())));
    return v;
  }
  std::string_view header = rest.substr(0, comma);
  std::string_view data = rest.substr(comma + 1);
  v.set("mime_type", Value::String(std::string(header.substr(0, header.find(';')))));
  int64_t size = static_cast<int64_t>(data.size());
  if (header.find("base64") != std::string_view::npos) {
    int64_t n = crypto::Base64DecodedLen(data);
    if (n >= 0) size = n;
  }
  v.set("size_bytes", Value::Int(size));
  return v;
}

std::pair<std::string, bool> redactLine(std::string_view line) {
  secretscan::NameMemo names;
  bool unparsed = false;
  auto r = rewrite(line, names, unparsed);
  if (!r) return {std::string(line), false};
  return {std::move(*r), true};
}

std::string redactRawLines(const std::vector<std::string>& lines) {
  secretscan::NameMemo names;
  std::string out;
  bool unparsed = false;
  for (const auto& l : lines) {
    auto text = rewrite(l, names, unparsed);
    out += text ? *text : l;
    out += '\n';
  }
  return out;
}

LineRedactor::LineRedactor() = default;
LineRedactor::~LineRedactor() = default;

std::string LineRedactor::operator()(std::string_view line) {
  bool unparsed = false;
  auto text = rewrite(line, names_, unparsed);
  return text ? std::move(*text) : std::string(line);
}

bool quietFor(const std::string& path, int64_t seconds) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return common::NowUnix() - static_cast<int64_t>(st.st_mtim.tv_sec) >= seconds;
}

Result<types::RedactInfo> RedactRawFile(const std::string& path, const types::Config&,
                                        common::ByteSink& out) {
  // Taken before the read: a file quiet then whose last line lacks its "\n"
  // was left so by its writer.
  const bool quiet = quietFor(path, kQuietSeconds);
  common::LineReader reader(path, 0, common::Compressed::Detect);
  if (!reader.ok()) return fail(reader.error());
  types::RedactInfo info;
  if (path.ends_with(kCompressedSuffix)) {
    // The artifact of a compressed rollout is that of the plain one.
    info.SessionID = platform::StripExt(platform::BaseName(PlainRolloutPath(path)));
  }
  secretscan::NameMemo names;
  std::string buf;
  std::string_view line;
  while (reader.Next(line)) {
    if (!reader.terminated() && !quiet) {
      // A last line without its "\n" in a file written lately is still
      // being written: it is left out, and the artifact is partial.
      info.Partial = true;
      break;
    }
    if (info.SessionStart.empty()) info.SessionStart = lineSessionStart(line);
    bool unparsed = false;
    auto text = rewrite(line, names, unparsed);
    if (unparsed) ++info.UnparsedLines;
    buf.clear();
    buf.append(text ? std::string_view(*text) : line);
    buf += '\n';
    if (auto r = out.Write(buf); !r) return fail(r.error());
  }
  if (reader.failed()) return fail(reader.error());
  return info;
}

}  // namespace wyrl::codex
