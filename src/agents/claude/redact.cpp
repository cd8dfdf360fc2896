#include "agents/claude/redact.hpp"

#include <re2/re2.h>
#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

#include "agents/claude/session_files.hpp"
#include "internal/common/linereader.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/common/twocores.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/json/json.hpp"
#include "internal/patchstats/shellwrite.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace wyrl::claude {
namespace {

using json::Value;

// What secret scrubbing leaves alone: the identifiers and metadata of a line's
// envelope (its own members, its message's structural members, and the
// typing and pairing members of the message's content blocks), in a line and
// in the lines a progress line carries. Tool inputs, tool results and every
// other payload are scrubbed whatever their member names: an MCP tool's
// "name" argument or an "id" inside a tool result may hold a secret.
const secretscan::SkipScope& scrubEnvelope() {
  static const secretscan::SkipScope scope = [] {
    const secretscan::KeySet keys = {"uuid",        "parentUuid", "id",        "tool_use_id",
                                     "type",        "name",       "role",      "model",
                                     "stop_reason", "sessionId",  "requestId", "version",
                                     "userType",    "gitBranch",  "cwd",       "timestamp"};
    const secretscan::SkipScope blocks(secretscan::KeySet{"type", "id", "tool_use_id", "name"});
    const secretscan::SkipScope message(keys, {{"content", blocks}});
    const secretscan::SkipScope nestedLine(keys, {{"message", message}});
    const secretscan::SkipScope data(secretscan::KeySet{},
                                     {{"message", nestedLine}, {"normalizedMessages", nestedLine}});
    return secretscan::SkipScope(keys, {{"message", message}, {"data", data}});
  }();
  return scope;
}

// Keeps the texts that borrowed raw spans point into alive for one line,
// and the top-level parse of each raw container the steps looked into: the
// steps look into the same message and content list one after another, and
// scanning them again each time cost more than all the rest of a line.
//
// Every raw span of a line borrows from the line itself or from a text kept
// here, and both outlive the arena, so a span's address and length name its
// bytes for the arena's whole life.
class Arena {
 public:
  std::string_view keep(std::string s) {
    texts_.push_back(std::move(s));
    return texts_.back();
  }

  // ParseRawTop of `raw`, parsed once per arena.
  const std::optional<Value>& parsedTop(std::string_view raw) {
    auto [it, fresh] = parsed_.try_emplace(SpanKey{raw.data(), raw.size()});
    if (fresh) {
      auto v = json::ParseRawTop(raw);
      if (v) it->second = std::move(*v);
    }
    return it->second;
  }

 private:
  struct SpanKey {
    const char* data;
    std::size_t size;
    bool operator==(const SpanKey&) const = default;
  };
  struct SpanHash {
    std::size_t operator()(const SpanKey& k) const {
      return std::hash<const void*>()(k.data) ^ (k.size * 0x9E3779B97F4A7C15ull);
    }
  };
  std::deque<std::string> texts_;
  std::unordered_map<SpanKey, std::optional<Value>, SpanHash> parsed_;
};

// The JSON text of a member, raw or rebuilt by an earlier step.
std::string_view textOf(const Value& v, Arena& arena) {
  if (v.isRaw()) return v.rawText();
  return arena.keep(json::Encode(v));
}

// The value as an object whose members are raw spans, or nullopt when it is
// not an object.
std::optional<Value> objectOf(const Value* v, Arena& arena) {
  if (v == nullptr || v->type() != json::Type::Object) return std::nullopt;
  if (!v->isRaw()) return *v;
  const std::optional<Value>& parsed = arena.parsedTop(v->rawText());
  if (!parsed || !parsed->isObject()) return std::nullopt;
  return *parsed;
}

std::optional<Value> arrayOf(const Value* v, Arena& arena) {
  if (v == nullptr || v->type() != json::Type::Array) return std::nullopt;
  if (!v->isRaw()) return *v;
  const std::optional<Value>& parsed = arena.parsedTop(v->rawText());
  if (!parsed || !parsed->isArray()) return std::nullopt;
  return *parsed;
}

// A list whose every element is an object, each as a raw-member object.
std::optional<std::vector<Value>> objectList(const Value* v, Arena& arena) {
  auto arr = arrayOf(v, arena);
  if (!arr) return std::nullopt;
  std::vector<Value> out;
  out.reserve(arr->items().size());
  for (const auto& item : arr->items()) {
    auto obj = objectOf(&item, arena);
    if (!obj) return std::nullopt;
    out.push_back(std::move(*obj));
  }
  return out;
}

Value listOf(std::vector<Value> items) {
  Value arr = Value::Array();
  for (auto& i : items) arr.push_back(std::move(i));
  return arr;
}

std::optional<std::string> stringMember(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (v == nullptr || v->type() != json::Type::String) return std::nullopt;
  auto s = v->asString();
  if (!s) return std::nullopt;
  return std::move(*s);
}

bool isTrue(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (v == nullptr || v->type() != json::Type::Bool) return false;
  auto b = v->asBool();
  return b && *b;
}

// The stub a tool result's content becomes: a JSON text holding the
// serialized statistics (file path first when given).
Value toolResultStub(std::string_view text, const std::string* filePath) {
  auto s = common::TextSizeStats(text);
  Value v = Value::OrderedObject();
  if (filePath != nullptr) v.set("file_path", Value::String(*filePath));
  v.set("num_chars", Value::Int(s.NumChars));
  v.set("num_lines", Value::Int(s.NumLines));
  v.set("num_words", Value::Int(s.NumWords));
  return Value::String(json::Encode(v));
}

// The text of a tool result's content: a string as is, a list of objects as
// the "text" of its text blocks joined by newlines; nullopt otherwise.
std::optional<std::string> resultText(const Value* content, Arena& arena) {
  if (content == nullptr) return std::nullopt;
  if (content->type() == json::Type::String) {
    auto s = content->asString();
    if (!s) return std::nullopt;
    return std::move(*s);
  }
  auto blocks = objectList(content, arena);
  if (!blocks) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& b : *blocks) {
    if (stringMember(b, "type") != "text") continue;
    if (!first) out += '\n';
    out += stringMember(b, "text").value_or("");
    first = false;
  }
  return out;
}

Value failureText(const std::string& text) {
  return Value::String(common::TrimFailureSnippet(common::TrimSpace(text)));
}

// Line and message access ---------------------------------------------------

// A line (or a line-shaped nested message) under rewrite.
struct Line {
  Value obj;
  std::string type;
  bool changed = false;
  // Members an earlier step rebuilt with their images already stubbed and
  // nothing after that can bring an image back: stripImages leaves them.
  std::vector<std::string_view> imagesStripped;
};

// message.content as stored, with a setter that writes the message back.
struct MessageContent {
  Value message;
  const Value* content = nullptr;
};

std::optional<MessageContent> messageContent(const Line& line, Arena& arena) {
  auto msg = objectOf(line.obj.find("message"), arena);
  if (!msg) return std::nullopt;
  MessageContent mc{std::move(*msg), nullptr};
  mc.content = mc.message.find("content");
  return mc;
}

void setContent(Line& line, MessageContent& mc, Value content) {
  mc.message.set("content", std::move(content));
  line.obj.set("message", std::move(mc.message));
  line.changed = true;
}

// The steps ------------------------------------------------------------------

// The value as a container of `type` whose members are raw spans, read in
// place (the arena's parse, or the value itself when a step already rebuilt
// it); nullptr when it is not one. Steps copy only what they change.
const Value* viewOf(const Value* v, Arena& arena, json::Type type) {
  if (v == nullptr || v->type() != type) return nullptr;
  if (!v->isRaw()) return v;
  const std::optional<Value>& parsed = arena.parsedTop(v->rawText());
  if (!parsed || parsed->type() != type || parsed->isRaw()) return nullptr;
  return &*parsed;
}

// Writes a new content list into the line's message.
void replaceContent(Line& line, const Value& message, Value content) {
  Value rebuilt = message;
  rebuilt.set("content", std::move(content));
  line.obj.set("message", std::move(rebuilt));
  line.changed = true;
}

void stripThinkingBlocks(Line& line, Arena& arena) {
  if (line.type != "assistant") return;
  const Value* message = viewOf(line.obj.find("message"), arena, json::Type::Object);
  if (message == nullptr) return;
  const Value* list = viewOf(message->find("content"), arena, json::Type::Array);
  if (list == nullptr) return;
  std::vector<Value> kept;
  bool removed = false;
  for (const auto& item : list->items()) {
    const Value* obj = viewOf(&item, arena, json::Type::Object);
    if (obj != nullptr && stringMember(*obj, "type") == "thinking") {
      removed = true;
      continue;
    }
    kept.push_back(item);
  }
  if (removed) replaceContent(line, *message, listOf(std::move(kept)));
}

// Runs fn on every block whose "type" is `blockType` in the content list
// (all objects) of a line of the given type; writes the list back when fn
// changed a block.
template <class Fn>
void forEachContentBlock(Line& line, Arena& arena, const char* lineType, const char* blockType,
                         Fn fn) {
  if (line.type != lineType) return;
  const Value* message = viewOf(line.obj.find("message"), arena, json::Type::Object);
  if (message == nullptr) return;
  const Value* list = viewOf(message->find("content"), arena, json::Type::Array);
  if (list == nullptr) return;
  std::vector<const Value*> blocks;
  blocks.reserve(list->items().size());
  for (const auto& item : list->items()) {
    const Value* b = viewOf(&item, arena, json::Type::Object);
    if (b == nullptr) return;
    blocks.push_back(b);
  }
  std::vector<std::optional<Value>> changed(blocks.size());
  bool any = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (stringMember(*blocks[i], "type") != blockType) continue;
    Value b = *blocks[i];
    if (fn(b)) {
      changed[i] = std::move(b);
      any = true;
    }
  }
  if (!any) return;
  Value content = Value::Array();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    content.push_back(changed[i] ? std::move(*changed[i]) : *blocks[i]);
  }
  replaceContent(line, *message, std::move(content));
}

void redactBashToolResults(Line& line, Arena& arena, const RedactionContext& ctx) {
  forEachContentBlock(line, arena, "user", "tool_result", [&](Value& b) {
    if (ctx.toolName(stringMember(b, "tool_use_id").value_or("")) != "Bash") return false;
    const Value* content = b.find("content");
    if (content == nullptr) return false;
    if (isTrue(b, "is_error")) {
      auto text = resultText(content, arena);
      if (!text) return false;
      b.set("content", failureText(*text));
      return true;
    }
    b.set("content", Value::String(""));
    return true;
  });
}

// An edit's old_string/new_string become size statistics, new_string with
// the line-diff counts; true when anything changed.
bool stubEditStrings(Value& edit) {
  auto oldText = stringMember(edit, "old_string");
  auto newText = stringMember(edit, "new_string");
  if (oldText) edit.set("old_string", common::TextSizeStatsJSON(*oldText));
  if (newText) {
    Value stats = common::TextSizeStatsJSON(*newText);
    if (oldText) {
      auto d = lineDiffCounts(*oldText, *newText);
      stats.set("lines_added", Value::Int(d.added));
      stats.set("lines_removed", Value::Int(d.removed));
      stats.set("lines_modified", Value::Int(d.modified));
    }
    edit.set("new_string", std::move(stats));
  }
  return oldText.has_value() || newText.has_value();
}

void redactWriteEditInputs(Line& line, Arena& arena) {
  forEachContentBlock(line, arena, "assistant", "tool_use", [&](Value& b) {
    auto input = objectOf(b.find("input"), arena);
    if (!input) return false;
    auto name = stringMember(b, "name");
    bool changed = false;
    if (name == "Edit") {
      changed = stubEditStrings(*input);
    } else if (name == "MultiEdit") {
      // Each edit of a MultiEdit is an Edit's pair of bodies.
      if (auto edits = objectList(input->find("edits"), arena)) {
        for (auto& e : *edits) {
          if (stubEditStrings(e)) changed = true;
        }
        if (changed) input->set("edits", listOf(std::move(*edits)));
      }
    } else if (name == "Write") {
      if (auto content = stringMember(*input, "content")) {
        input->set("content", common::TextSizeStatsJSON(*content));
        changed = true;
      }
    } else if (name == "Bash") {
      // A file written through the shell carries its body in the command.
      if (auto command = stringMember(*input, "command")) {
        auto stripped = patchstats::StripShellBodies(*command);
        if (stripped.Replaced > 0) {
          input->set("command", Value::String(std::move(stripped.Command)));
          changed = true;
        }
      }
    } else if (name == "NotebookEdit") {
      // The new cell body is file content, like Write's.
      if (auto source = stringMember(*input, "new_source")) {
        input->set("new_source", common::TextSizeStatsJSON(*source));
        changed = true;
      }
    }
    if (changed) b.set("input", std::move(*input));
    return changed;
  });
}

void redactReadToolResults(Line& line, Arena& arena, const RedactionContext& ctx) {
  forEachContentBlock(line, arena, "user", "tool_result", [&](Value& b) {
    std::string id = stringMember(b, "tool_use_id").value_or("");
    if (ctx.toolName(id) != "Read" || isTrue(b, "is_error")) return false;
    auto text = resultText(b.find("content"), arena);
    if (!text) return false;
    auto it = ctx.toolUsesByID.find(id);
    std::string path = it == ctx.toolUsesByID.end() ? "" : it->second.FilePath;
    b.set("content", toolResultStub(*text, &path));
    return true;
  });
}

void redactOtherToolResults(Line& line, Arena& arena, const RedactionContext& ctx) {
  forEachContentBlock(line, arena, "user", "tool_result", [&](Value& b) {
    std::string id = stringMember(b, "tool_use_id").value_or("");
    std::string name = ctx.toolName(id);
    if (name == "Bash" || name == "Read" || name == "AskUserQuestion") return false;
    auto text = resultText(b.find("content"), arena);
    if (!text) return false;
    if (isTrue(b, "is_error")) {
      b.set("content", failureText(*text));
      return true;
    }
    auto it = ctx.toolUsesByID.find(id);
    const std::string* path = (it != ctx.toolUsesByID.end() && !it->second.FilePath.empty())
                                  ? &it->second.FilePath
                                  : nullptr;
    b.set("content", toolResultStub(*text, path));
    return true;
  });
}

// Deletes members of a top-level object member of a line of one type.
void deleteMembers(Line& line, Arena& arena, const char* lineType, const char* member,
                   std::initializer_list<const char*> keys) {
  if (line.type != lineType) return;
  auto obj = objectOf(line.obj.find(member), arena);
  if (!obj) return;
  bool any = false;
  for (const char* k : keys) any |= obj->erase(k);
  if (!any) return;
  line.obj.set(member, std::move(*obj));
  line.changed = true;
}

const RE2& systemReminderPattern() {
  static const RE2 re("(?s)<system-reminder>.*?</system-reminder>");
  return re;
}

bool redactReminderText(std::string& text) {
  if (text.find("<system-reminder>") == std::string::npos) return false;
  std::string before = text;
  RE2::GlobalReplace(&text, systemReminderPattern(), "<system-reminder redacted/>");
  return text != before;
}

// Redacts reminders in the "text" and "content" members of each block, to
// any depth of nested block lists.
bool redactReminderBlocks(std::vector<Value>& blocks, Arena& arena) {
  bool any = false;
  for (auto& b : blocks) {
    for (const char* key : {"text", "content"}) {
      const Value* member = b.find(key);
      if (member == nullptr) continue;
      if (member->type() == json::Type::String) {
        auto s = member->asString();
        if (s && redactReminderText(*s)) {
          b.set(key, Value::String(std::move(*s)));
          any = true;
        }
      } else if (auto nested = objectList(member, arena)) {
        if (redactReminderBlocks(*nested, arena)) {
          b.set(key, listOf(std::move(*nested)));
          any = true;
        }
      }
    }
  }
  return any;
}

void redactSystemReminders(Line& line, Arena& arena) {
  if (line.type != "user" && line.type != "assistant") return;
  auto mc = messageContent(line, arena);
  if (!mc || mc->content == nullptr) return;
  if (mc->content->type() == json::Type::String) {
    auto s = mc->content->asString();
    if (s && redactReminderText(*s)) setContent(line, *mc, Value::String(std::move(*s)));
    return;
  }
  auto blocks = objectList(mc->content, arena);
  if (blocks && redactReminderBlocks(*blocks, arena))
    setContent(line, *mc, listOf(std::move(*blocks)));
}

// Full parse of a member for the deep walks; numbers keep their text.
std::optional<Value> parsedMember(const Value* v, Arena& arena) {
  if (v == nullptr) return std::nullopt;
  auto parsed = json::Parse(textOf(*v, arena));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::vector<std::string> keysOf(const Value& obj) {
  std::vector<std::string> keys;
  keys.reserve(obj.entries().size());
  for (const auto& e : obj.entries()) keys.push_back(e.key);
  return keys;
}

bool isBodyKey(std::string_view k) {
  return k == "content" || k == "stdout" || k == "stderr" || k == "originalFile" ||
         k == "oldString" || k == "newString";
}

bool allStrings(const Value& list) {
  return std::all_of(list.items().begin(), list.items().end(),
                     [](const Value& x) { return x.isString(); });
}

// The statistics of a non-empty list of texts, as of the texts joined by
// newlines.
Value joinedStats(const Value& list) {
  std::string joined;
  for (size_t i = 0; i < list.items().size(); ++i) {
    if (i > 0) joined += '\n';
    joined += list.items()[i].str();
  }
  return common::TextSizeStatsJSON(joined);
}

bool stripBodies(Value& v) {
  bool changed = false;
  if (v.isArray()) {
    for (auto& item : v.items()) changed |= stripBodies(item);
    return changed;
  }
  if (!v.isObject()) return false;
  for (const std::string& key : keysOf(v)) {
    Value& member = *v.find(key);
    if (isBodyKey(key) && member.isString()) {
      member = common::TextSizeStatsJSON(member.str());
      changed = true;
    } else if (isBodyKey(key) && member.isArray() && !member.items().empty() &&
               allStrings(member)) {
      member = joinedStats(member);
      changed = true;
    } else if (key == "lines" && member.isArray() &&
               std::all_of(member.items().begin(), member.items().end(),
                           [](const Value& x) { return x.isString(); })) {
      Value stub = Value::Object();
      stub.set("num_lines", Value::Int(static_cast<int64_t>(member.items().size())));
      member = std::move(stub);
      changed = true;
    } else {
      changed |= stripBodies(member);
    }
  }
  return changed;
}

// The short members that name things rather than carry them: ids, paths,
// URLs, queries, kinds, statuses, codes and names. Inside a result payload
// these keep their texts (up to kMaxKeptText bytes); every other text
// becomes size statistics.
bool isNamingKey(std::string_view k) {
  static constexpr std::string_view exact[] = {
      "id",    "type",  "subtype", "kind", "name", "status",    "code",     "mode",
      "model", "query", "url",     "uri",  "path", "filenames", "timestamp"};
  static constexpr std::string_view suffixes[] = {
      "Id",   "Ids",  "ID",     "IDs",   "Path",    "Paths", "Url",   "URL",   "Uri",
      "Type", "Name", "Status", "Code",  "Query",   "_id",   "_ids",  "_path", "_paths",
      "_url", "_uri", "_type",  "_name", "_status", "_code", "_query"};
  for (std::string_view e : exact) {
    if (k == e) return true;
  }
  for (std::string_view suf : suffixes) {
    if (k.size() > suf.size() && k.ends_with(suf)) return true;
  }
  return false;
}

// Keeps numbers, booleans, nulls, member names and the texts of naming
// members (a list's elements inherit the member's name); every other text
// becomes its size statistics.
bool keepOnlyNaming(Value& v, bool naming) {
  if (v.isString()) {
    if (naming && v.str().size() <= kMaxKeptText) return false;
    v = common::TextSizeStatsJSON(v.str());
    return true;
  }
  bool changed = false;
  if (v.isArray()) {
    for (auto& item : v.items()) changed |= keepOnlyNaming(item, naming);
  } else if (v.isObject()) {
    for (const std::string& key : keysOf(v))
      changed |= keepOnlyNaming(*v.find(key), isNamingKey(key));
  }
  return changed;
}

// A body of any shape: a text, or a list of texts, becomes its size
// statistics; anything else keeps only its naming members.
bool bodyToStats(Value& v) {
  if (v.isString()) {
    v = common::TextSizeStatsJSON(v.str());
    return true;
  }
  if (v.isArray() && !v.items().empty() && allStrings(v)) {
    v = joinedStats(v);
    return true;
  }
  return keepOnlyNaming(v, false);
}

// Attachments whose whole payload is output (hooks, MCP resources, editor
// diagnostics): beyond their bodies, every text but the naming members goes.
bool isOutputAttachment(std::string_view type) {
  return type.starts_with("hook_") || type == "mcp_resource" || type == "diagnostics";
}

bool stripImageSources(Value& v);

void stripRetainedBodies(Line& line, Arena& arena) {
  const Value* v = line.obj.find("attachment");
  if (v == nullptr || (v->type() != json::Type::Object && v->type() != json::Type::Array)) return;
  auto parsed = parsedMember(v, arena);
  if (!parsed) return;
  bool changed = stripBodies(*parsed);
  if (parsed->isObject()) {
    const Value* type = parsed->find("type");
    if (type != nullptr && type->isString() && isOutputAttachment(type->str())) {
      changed |= stripImageSources(*parsed);  // images keep their own stub
      changed |= keepOnlyNaming(*parsed, false);
      // keepOnlyNaming turns texts into statistics and makes none.
      if (changed) line.imagesStripped.push_back("attachment");
    }
  }
  if (changed) {
    line.obj.set("attachment", std::move(*parsed));
    line.changed = true;
  }
}

int64_t decodedSize(const std::string& b64) {
  int64_t n = crypto::Base64DecodedLen(b64);
  return n < 0 ? static_cast<int64_t>(b64.size()) : n;
}

bool stripImageSources(Value& v) {
  bool changed = false;
  if (v.isArray()) {
    for (auto& item : v.items()) changed |= stripImageSources(item);
    return changed;
  }
  if (!v.isObject()) return false;
  const Value* type = v.find("type");
  if (type != nullptr && type->isString() && type->str() == "base64") {
    const Value* data = v.find("data");
    if (data != nullptr && data->isString()) {
      int64_t size = decodedSize(data->str());
      v.erase("data");
      v.set("size_bytes", Value::Int(size));
      changed = true;
    }
  }
  const Value* b64 = v.find("base64");
  if (b64 != nullptr && b64->isString()) {
    int64_t size = decodedSize(b64->str());
    v.erase("base64");
    v.set("size_bytes", Value::Int(size));
    changed = true;
  }
  for (const std::string& key : keysOf(v)) changed |= stripImageSources(*v.find(key));
  return changed;
}

void stripImages(Line& line, Arena& arena) {
  for (const char* member : {"message", "toolUseResult", "attachment"}) {
    if (std::ranges::find(line.imagesStripped, std::string_view(member)) !=
        line.imagesStripped.end())
      continue;
    const Value* v = line.obj.find(member);
    if (v == nullptr || (v->type() != json::Type::Object && v->type() != json::Type::Array))
      continue;
    // Cheap test first: only values mentioning base64 can change.
    if (v->isRaw() && v->rawText().find("base64") == std::string_view::npos) continue;
    auto parsed = parsedMember(v, arena);
    if (parsed && stripImageSources(*parsed)) {
      line.obj.set(member, std::move(*parsed));
      line.changed = true;
    }
  }
}

// The tool result a user line answers with: its tool's name ("" when the
// tool use is not in this file) and whether it failed.
struct AnsweredResult {
  std::string tool;
  bool failed = false;
};

AnsweredResult answeredResult(const Line& line, Arena& arena, const RedactionContext& ctx) {
  auto mc = messageContent(line, arena);
  if (!mc) return {};
  auto blocks = objectList(mc->content, arena);
  if (!blocks) return {};
  for (const auto& b : *blocks) {
    if (stringMember(b, "type") != "tool_result") continue;
    return {ctx.toolName(stringMember(b, "tool_use_id").value_or("")), isTrue(b, "is_error")};
  }
  return {};
}

// "toolUseResult" is the agent's structured copy of a tool result. It goes
// the way of the result in the message: AskUserQuestion answers stay (bodies
// aside); a failed call's text becomes the failure snippet the message shows;
// any other text becomes statistics, and a structured copy keeps its known
// shapes (bodies, patch lines and images as statistics) and otherwise only
// its naming members. Tools nobody listed fall under the same rule.
void redactResultCopies(Line& line, Arena& arena, const RedactionContext& ctx) {
  const Value* v = line.obj.find("toolUseResult");
  if (v == nullptr) return;
  const AnsweredResult answered = answeredResult(line, arena, ctx);
  if (v->type() == json::Type::String) {
    if (answered.tool == "AskUserQuestion") return;
    auto s = v->asString();
    if (!s) return;
    line.obj.set("toolUseResult",
                 answered.failed ? failureText(*s) : common::TextSizeStatsJSON(*s));
    line.changed = true;
    return;
  }
  if (v->type() != json::Type::Object && v->type() != json::Type::Array) return;
  auto parsed = parsedMember(v, arena);
  if (!parsed) return;
  bool changed = stripImageSources(*parsed);
  changed |= stripBodies(*parsed);
  if (answered.tool != "AskUserQuestion") changed |= keepOnlyNaming(*parsed, false);
  if (changed) {
    line.obj.set("toolUseResult", std::move(*parsed));
    line.changed = true;
    // Images went first; stripBodies and keepOnlyNaming only turn texts
    // into statistics, so no image can appear again.
    line.imagesStripped.push_back("toolUseResult");
  }
}

// Output of commands typed at the prompt ("!cmd", slash commands) sits
// between these tags; what is inside becomes the JSON text of its size
// statistics, the tags and the rest of the prompt stay. An unclosed tag runs
// to the end of the text.
bool redactCommandOutputText(std::string& text) {
  static constexpr std::string_view tags[] = {"bash-stdout", "bash-stderr", "local-command-stdout",
                                              "local-command-stderr"};
  if (text.find("-std") == std::string::npos) return false;
  std::string out;
  size_t copied = 0;
  bool changed = false;
  for (size_t i = text.find('<'); i != std::string::npos; i = text.find('<', i)) {
    std::string_view tag;
    for (std::string_view t : tags) {
      if (text.compare(i + 1, t.size(), t) == 0 && i + 1 + t.size() < text.size() &&
          text[i + 1 + t.size()] == '>') {
        tag = t;
        break;
      }
    }
    if (tag.empty()) {
      ++i;
      continue;
    }
    const size_t inner = i + tag.size() + 2;
    const std::string close = "</" + std::string(tag) + ">";
    const size_t end = text.find(close, inner);
    const size_t innerEnd = end == std::string::npos ? text.size() : end;
    out.append(text, copied, inner - copied);
    out += json::Encode(
        common::TextSizeStatsJSON(std::string_view(text).substr(inner, innerEnd - inner)));
    copied = innerEnd;
    changed = true;
    i = end == std::string::npos ? text.size() : end + close.size();
  }
  if (!changed) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

void redactCommandOutput(Line& line, Arena& arena) {
  if (line.type == "system") {
    if (stringMember(line.obj, "subtype") != "local_command") return;
    auto s = stringMember(line.obj, "content");
    if (s && redactCommandOutputText(*s)) {
      line.obj.set("content", Value::String(std::move(*s)));
      line.changed = true;
    }
    return;
  }
  if (line.type != "user") return;
  auto mc = messageContent(line, arena);
  if (!mc || mc->content == nullptr) return;
  if (mc->content->type() == json::Type::String) {
    auto s = mc->content->asString();
    if (s && redactCommandOutputText(*s)) setContent(line, *mc, Value::String(std::move(*s)));
    return;
  }
  auto blocks = objectList(mc->content, arena);
  if (!blocks) return;
  bool any = false;
  for (auto& b : *blocks) {
    if (stringMember(b, "type") != "text") continue;
    auto s = stringMember(b, "text");
    if (s && redactCommandOutputText(*s)) {
      b.set("text", Value::String(std::move(*s)));
      any = true;
    }
  }
  if (any) setContent(line, *mc, listOf(std::move(*blocks)));
}

// Hook failures a stop-hook summary reports carry the hooks' output.
void redactHookSummary(Line& line, Arena& arena) {
  if (line.type != "system" || stringMember(line.obj, "subtype") != "stop_hook_summary") return;
  auto errors = parsedMember(line.obj.find("hookErrors"), arena);
  if (!errors || (errors->isArray() && errors->items().empty())) return;
  if (bodyToStats(*errors)) {
    line.obj.set("hookErrors", std::move(*errors));
    line.changed = true;
  }
}

// The table -----------------------------------------------------------------

constexpr FieldFate Kept = FieldFate::Kept, Scrubbed = FieldFate::Scrubbed, Stub = FieldFate::Stub,
                    Stats = FieldFate::Stats, Removed = FieldFate::Removed,
                    Nested = FieldFate::Line;

// clang-format off
constexpr FieldRule kFieldTable[] = {
    // member names, everywhere (secret-scrubbed)
    {"name", "**", Scrubbed},
    // naming members, everywhere, up to 1024 bytes (kMaxKeptText)
    {"*", "**.<naming>", Kept},
    // the envelope of every line
    {"*", "uuid", Kept},
    {"*", "parentUuid", Kept},
    {"*", "leafUuid", Kept},
    {"*", "logicalParentUuid", Kept},
    {"*", "sessionId", Kept},
    {"*", "agentId", Kept},
    {"*", "promptId", Kept},
    {"*", "requestId", Kept},
    {"*", "messageId", Kept},
    {"*", "toolUseID", Kept},
    {"*", "parentToolUseID", Kept},
    {"*", "sourceToolUseID", Kept},
    {"*", "sourceToolAssistantUUID", Kept},
    {"*", "timestamp", Kept},
    {"*", "cwd", Kept},
    {"*", "gitBranch", Kept},
    {"*", "version", Kept},
    {"*", "userType", Kept},
    {"*", "entrypoint", Kept},
    {"*", "slug", Kept},
    {"*", "permissionMode", Kept},
    {"*", "level", Kept},
    // your words and the assistant's
    {"user", "message.role", Kept},
    {"user", "message.content", Scrubbed},
    {"user", "message.content.[].text", Scrubbed},
    {"user", "origin.kind", Kept},
    {"assistant", "message.role", Kept},
    {"assistant", "message.id", Kept},
    {"assistant", "message.model", Kept},
    {"assistant", "message.stop_reason", Kept},
    {"assistant", "message.usage.*", Kept},
    {"assistant", "message.content.[].text", Scrubbed},
    // encrypted reasoning (redacted_thinking), unreadable without the provider's key
    {"assistant", "message.content.[].data", Kept},
    {"assistant", "message.content.[].input.**", Scrubbed},
    {"assistant", "message.content.[].thinking", Removed},
    {"assistant", "message.content.[].signature", Removed},
    {"assistant", "message.content.[].input.content", Stats},
    {"assistant", "message.content.[].input.old_string", Stats},
    {"assistant", "message.content.[].input.new_string", Stats},
    {"assistant", "message.content.[].input.edits.[].old_string", Stats},
    {"assistant", "message.content.[].input.edits.[].new_string", Stats},
    {"assistant", "message.content.[].input.new_source", Stats},
    // tool results in the message: failure snippets, failed Read text,
    // AskUserQuestion answers, the file path inside a stub, image types
    {"user", "message.content.[].content", Stub},
    {"user", "message.content.[].content.{json}.file_path", Kept},
    {"user", "message.content.[].source.media_type", Kept},
    {"user", "message.content.[].source.data", Removed},
    // the structured copy of a tool result
    {"user", "toolUseResult", Stub},
    {"user", "toolUseResult.answers.*", Scrubbed},
    {"user", "toolUseResult.annotations.**", Scrubbed},
    {"user", "toolUseResult.questions.**", Scrubbed},
    {"user", "toolUseResult.**", Stats},
    // progress
    {"progress", "data.agentId", Kept},
    {"progress", "data.command", Scrubbed},
    {"progress", "data.hookEvent", Kept},
    {"progress", "data.hookName", Kept},
    {"progress", "data.prompt", Scrubbed},
    {"progress", "data.message", Nested},
    {"progress", "data.normalizedMessages.[]", Nested},
    {"progress", "data.output", Stats},
    {"progress", "data.fullOutput", Stats},
    // attachments
    {"attachment", "attachment.addedBlocks.[]", Scrubbed},
    {"attachment", "attachment.addedLines.[]", Kept},
    {"attachment", "attachment.addedNames.[]", Kept},
    {"attachment", "attachment.removedNames.[]", Kept},
    {"attachment", "attachment.allowedTools.[]", Kept},
    {"attachment", "attachment.commandMode", Kept},
    {"attachment", "attachment.displayPath", Kept},
    {"attachment", "attachment.filename", Kept},
    {"attachment", "attachment.prompt", Scrubbed},
    {"attachment", "attachment.reminderType", Kept},
    {"attachment", "attachment.species", Kept},
    {"attachment", "attachment.snippet", Stats},
    {"attachment", "attachment.content", Stats},
    {"attachment", "attachment.stdout", Removed},
    {"attachment", "attachment.stderr", Removed},
    // system lines
    {"system", "content", Scrubbed},
    {"system", "stopReason", Kept},
    {"system", "error.**", Scrubbed},
    {"system", "hookInfos.[].command", Scrubbed},
    {"system", "compactMetadata.trigger", Kept},
    {"system", "hookErrors", Stats},
    // the other kinds
    {"file-history-snapshot", "snapshot.messageId", Kept},
    {"file-history-snapshot", "snapshot.timestamp", Kept},
    {"file-history-snapshot", "snapshot.trackedFileBackups", Removed},
    {"summary", "summary", Scrubbed},
    {"custom-title", "customTitle", Scrubbed},
    {"agent-name", "agentName", Scrubbed},
    {"last-prompt", "lastPrompt", Scrubbed},
    {"queue-operation", "content", Scrubbed},
    {"queue-operation", "operation", Kept},
};
// clang-format on

// A path of the table split at its dots, with the fate of what it reaches.
struct Pattern {
  std::vector<std::string_view> segs;
  FieldFate fate;
};

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t dot = path.find('.', start);
    out.push_back(
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// The places a text may leave from, for one line kind (its own rows and
// the rows for every kind). Naming members are checked apart, and the
// paths into a text's JSON only describe a stub.
const std::vector<Pattern>& patternsFor(std::string_view kind) {
  static const auto table = [] {
    std::unordered_map<std::string, std::vector<Pattern>> byKind;
    std::vector<Pattern> any;
    for (const FieldRule& r : kFieldTable) {
      if (r.Fate == Stats || r.Fate == Removed || r.Kind == "name") continue;
      if (r.Path.find("<naming>") != std::string_view::npos ||
          r.Path.find("{json}") != std::string_view::npos)
        continue;
      Pattern p{splitPath(r.Path), r.Fate};
      if (r.Kind == "*") {
        any.push_back(p);
      } else {
        byKind[std::string(r.Kind)].push_back(std::move(p));
      }
    }
    for (auto& [k, list] : byKind) list.insert(list.end(), any.begin(), any.end());
    byKind[""] = any;  // every other kind
    return byKind;
  }();
  auto it = table.find(std::string(kind));
  return it == table.end() ? table.at("") : it->second;
}

// Where a walk stands in the patterns: pattern and segment index.
struct PathState {
  const Pattern* p;
  size_t i;
};
using PathStates = std::vector<PathState>;

void advance(const Pattern& p, size_t i, std::string_view seg, PathStates& out) {
  if (i >= p.segs.size()) return;
  std::string_view s = p.segs[i];
  if (s == "**") {
    out.push_back({&p, i});
    advance(p, i + 1, seg, out);
    return;
  }
  if (s == "*" || s == seg) out.push_back({&p, i + 1});
}

PathStates step(const PathStates& in, std::string_view seg) {
  PathStates out;
  for (const auto& s : in) advance(*s.p, s.i, seg, out);
  return out;
}

PathStates startStates(std::string_view kind) {
  PathStates out;
  for (const auto& p : patternsFor(kind)) out.push_back({&p, 0});
  return out;
}

// The fate of a value at the states' path: the most permissive of the
// patterns that end there (a carried line first, then those without a length cap).
std::optional<FieldFate> fateAt(const PathStates& st) {
  std::optional<FieldFate> best;
  auto rank = [](FieldFate f) { return f == Nested ? 3 : f == Kept ? 1 : 2; };
  for (const auto& s : st) {
    bool ends = true;
    for (size_t j = s.i; j < s.p->segs.size(); ++j) ends &= s.p->segs[j] == "**";
    if (ends && (!best || rank(s.p->fate) > rank(*best))) best = s.p->fate;
  }
  return best;
}

// True when a pattern lets the whole value through (it ends in "**" here).
bool wholeKept(const PathStates& st) {
  return std::any_of(st.begin(), st.end(), [](const PathState& s) {
    return s.i + 1 == s.p->segs.size() && s.p->segs[s.i] == "**" && s.p->fate != Kept;
  });
}

// Fail closed ----------------------------------------------------------------

std::optional<Value> closeLine(const Value& obj, Arena& arena, int depth);

// A text's length is at most its raw JSON's; decoded only when that is over.
bool shortText(const Value& s) {
  if (s.isRaw() && s.rawText().size() <= kMaxKeptText) return true;
  auto text = s.asString();
  return text && text->size() <= kMaxKeptText;
}

Value textStats(const Value& s) {
  auto text = s.asString();
  return common::TextSizeStatsJSON(text ? std::string_view(*text) : std::string_view());
}

// The value as it may leave from the states' place: a text leaves at a
// place of the table, or under a naming member when short; every other
// text becomes its size statistics. nullopt when nothing changes.
std::optional<Value> closeValue(const Value& v, const PathStates& st, bool naming, Arena& arena,
                                int depth) {
  if (wholeKept(st)) return std::nullopt;
  const std::optional<FieldFate> fate = fateAt(st);
  switch (v.type()) {
    case json::Type::String:
      if (fate && *fate != Kept && *fate != Nested) return std::nullopt;
      if ((fate == Kept || naming) && shortText(v)) return std::nullopt;
      return textStats(v);
    case json::Type::Object: {
      if (fate == Nested && depth < 8) return closeLine(v, arena, depth + 1);
      const Value* obj = viewOf(&v, arena, json::Type::Object);
      if (obj == nullptr) return std::nullopt;
      std::optional<Value> out;
      for (const auto& e : obj->entries()) {
        auto r = closeValue(e.value, step(st, e.key), isNamingKey(e.key), arena, depth);
        if (!r) continue;
        if (!out) out = *obj;
        out->set(e.key, std::move(*r));
      }
      return out;
    }
    case json::Type::Array: {
      const Value* list = viewOf(&v, arena, json::Type::Array);
      if (list == nullptr) return std::nullopt;
      const PathStates inner = step(st, "[]");
      std::optional<Value> out;
      const auto& items = list->items();
      for (size_t i = 0; i < items.size(); ++i) {
        auto r = closeValue(items[i], inner, naming, arena, depth);
        if (!r) continue;
        if (!out) out = *list;
        out->items()[i] = std::move(*r);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

// A line (or a line another carries) as it may leave: the table of its kind
// decides. nullopt when nothing changes.
std::optional<Value> closeLine(const Value& line, Arena& arena, int depth) {
  const Value* obj = viewOf(&line, arena, json::Type::Object);
  if (obj == nullptr) return std::nullopt;
  return closeValue(*obj, startStates(stringMember(*obj, "type").value_or("")), false, arena,
                    depth);
}

void failClosed(Line& line, Arena& arena) {
  auto r = closeValue(line.obj, startStates(line.type), false, arena, 0);
  if (!r) return;
  line.obj = std::move(*r);
  line.changed = true;
}

// Instructions the agent expands into the conversation --------------------

// Instructions leave as a short hash (equal texts can be recognised, not
// read) with their size.
Value instructionsStub(std::string_view text) {
  Value v = Value::Object();
  v.set("hash", Value::String(crypto::Sha256Hex(text).substr(0, 16)));
  v.set("num_chars", Value::Int(common::CountChars(text)));
  v.set("num_lines", Value::Int(common::CountLines(text)));
  return v;
}

// A text the agent adds to the conversation on its own (a line marked
// "isMeta"): a skill's or a slash command's body becomes the instructions
// stub (a skill keeps its first line, which names its directory); the
// local-command caveat and the note naming a pasted image's file stay.
bool stubMetaText(std::string& text) {
  constexpr std::string_view skill = "Base directory for this skill: ";
  if (text.starts_with("<local-command-caveat>")) return false;
  if ((text.starts_with("[Image source: ") || text.starts_with("[Image: source: ")) &&
      text.find('\n') == std::string::npos && text.size() <= kMaxKeptText)
    return false;
  if (text.starts_with(skill)) {
    size_t nl = text.find('\n');
    if (nl == std::string::npos) return false;
    text = text.substr(0, nl + 1) +
           json::Encode(instructionsStub(std::string_view(text).substr(nl + 1)));
    return true;
  }
  text = json::Encode(instructionsStub(text));
  return true;
}

// A compaction summary (the conversation retold): the JSON text of its size
// statistics.
bool summaryToStats(std::string& text) {
  text = json::Encode(common::TextSizeStatsJSON(text));
  return true;
}

// The members of a background task's notification that name or count; the
// body of every other tag (a sub-agent's <result>, a command's <output>)
// becomes the JSON text of its size statistics, and so does any text
// around the tags.
bool isNotificationNameTag(std::string_view tag) {
  static constexpr std::string_view names[] = {"task-id", "tool-use-id", "task-type", "output-file",
                                               "status",  "summary",     "usage"};
  return std::find(std::begin(names), std::end(names), tag) != std::end(names);
}

bool redactTaskNotification(std::string& text) {
  constexpr std::string_view open = "<task-notification>", close = "</task-notification>";
  std::string_view t = text;
  const size_t lead = t.find_first_not_of(" \t\r\n");
  if (lead == std::string_view::npos || !t.substr(lead).starts_with(open)) return false;
  auto stats = [](std::string_view s) { return json::Encode(common::TextSizeStatsJSON(s)); };
  auto loose = [&](std::string_view s) {
    return common::TrimSpace(s).empty() ? std::string(s) : stats(s);
  };
  const size_t bodyStart = lead + open.size();
  size_t end = t.find(close, bodyStart);
  if (end == std::string_view::npos) end = t.size();
  std::string out(t.substr(0, bodyStart));
  size_t pos = bodyStart;
  while (pos < end) {
    size_t lt = t.find('<', pos);
    if (lt == std::string_view::npos || lt >= end) break;
    size_t gt = t.find('>', lt);
    if (gt == std::string_view::npos || gt >= end) break;
    std::string_view tag = t.substr(lt + 1, gt - lt - 1);
    if (tag.empty() || tag.find_first_of("</ \t\n") != std::string_view::npos) break;
    const std::string closeTag = "</" + std::string(tag) + ">";
    size_t tagEnd = t.find(closeTag, gt + 1);
    if (tagEnd == std::string_view::npos || tagEnd > end) break;
    out += loose(t.substr(pos, lt - pos));
    std::string_view body = t.substr(gt + 1, tagEnd - gt - 1);
    out.append(t.substr(lt, gt + 1 - lt));
    if (isNotificationNameTag(tag) && body.size() <= kMaxKeptText) {
      out.append(body);
    } else {
      out += stats(body);
    }
    out += closeTag;
    pos = tagEnd + closeTag.size();
  }
  out += loose(t.substr(pos, end - pos));
  if (end < t.size()) {
    out.append(close);
    out += loose(t.substr(end + close.size()));
  }
  if (out == text) return false;
  text = std::move(out);
  return true;
}

// Runs fn on the user message's text: the content when a text, else the
// "text" of each text block; writes the message back when fn changed one.
template <class Fn>
void forEachUserText(Line& line, Arena& arena, Fn fn) {
  if (line.type != "user") return;
  auto mc = messageContent(line, arena);
  if (!mc || mc->content == nullptr) return;
  if (mc->content->type() == json::Type::String) {
    auto s = mc->content->asString();
    if (s && fn(*s)) setContent(line, *mc, Value::String(std::move(*s)));
    return;
  }
  auto blocks = objectList(mc->content, arena);
  if (!blocks) return;
  bool any = false;
  for (auto& b : *blocks) {
    if (stringMember(b, "type") != "text") continue;
    auto s = stringMember(b, "text");
    if (s && fn(*s)) {
      b.set("text", Value::String(std::move(*s)));
      any = true;
    }
  }
  if (any) setContent(line, *mc, listOf(std::move(*blocks)));
}

void redactExpansions(Line& line, Arena& arena) {
  if (line.type == "queue-operation") {
    auto s = stringMember(line.obj, "content");
    if (s && redactTaskNotification(*s)) {
      line.obj.set("content", Value::String(std::move(*s)));
      line.changed = true;
    }
    return;
  }
  if (line.type != "user") return;
  if (isTrue(line.obj, "isCompactSummary")) {
    forEachUserText(line, arena, summaryToStats);
    return;
  }
  if (isTrue(line.obj, "isMeta")) {
    forEachUserText(line, arena, stubMetaText);
    return;
  }
  forEachUserText(line, arena, redactTaskNotification);
}

void rewriteLineSteps(Line& line, Arena& arena, const RedactionContext& ctx, int depth);

// Progress lines carry command output and whole sub-agent messages; an
// edited-file attachment carries file text. Output and file text become size
// statistics; a nested message is treated as a line of its own kind.
void redactProgressAndSnippets(Line& line, Arena& arena, const RedactionContext& ctx, int depth) {
  if (line.type == "attachment") {
    auto att = objectOf(line.obj.find("attachment"), arena);
    if (!att || stringMember(*att, "type") != "edited_text_file") return;
    auto snippet = stringMember(*att, "snippet");
    if (!snippet) return;
    att->set("snippet", common::TextSizeStatsJSON(*snippet));
    line.obj.set("attachment", std::move(*att));
    line.changed = true;
    return;
  }
  if (line.type != "progress" || depth > 8) return;
  auto data = objectOf(line.obj.find("data"), arena);
  if (!data) return;
  bool changed = false;
  for (const char* key : {"output", "fullOutput"}) {
    if (auto text = stringMember(*data, key)) {
      data->set(key, common::TextSizeStatsJSON(*text));
      changed = true;
    }
  }
  auto nested = [&](Value& msg) {
    Line inner{std::move(msg), "", false, {}};
    inner.type = stringMember(inner.obj, "type").value_or("");
    rewriteLineSteps(inner, arena, ctx, depth + 1);
    msg = std::move(inner.obj);
    return inner.changed;
  };
  if (auto msg = objectOf(data->find("message"), arena)) {
    if (nested(*msg)) {
      data->set("message", std::move(*msg));
      changed = true;
    }
  }
  if (auto list = arrayOf(data->find("normalizedMessages"), arena)) {
    bool any = false;
    std::vector<Value> items;
    for (const auto& item : list->items()) {
      auto obj = objectOf(&item, arena);
      if (obj && nested(*obj)) {
        items.push_back(std::move(*obj));
        any = true;
      } else {
        items.push_back(item);
      }
    }
    if (any) {
      data->set("normalizedMessages", listOf(std::move(items)));
      changed = true;
    }
  }
  if (changed) {
    line.obj.set("data", std::move(*data));
    line.changed = true;
  }
}

void rewriteLineSteps(Line& line, Arena& arena, const RedactionContext& ctx, int depth) {
  redactExpansions(line, arena);
  stripThinkingBlocks(line, arena);
  redactBashToolResults(line, arena, ctx);
  redactWriteEditInputs(line, arena);
  redactReadToolResults(line, arena, ctx);
  redactOtherToolResults(line, arena, ctx);
  deleteMembers(line, arena, "file-history-snapshot", "snapshot", {"trackedFileBackups"});
  deleteMembers(line, arena, "attachment", "attachment", {"stdout", "stderr"});
  redactSystemReminders(line, arena);
  redactCommandOutput(line, arena);
  redactHookSummary(line, arena);
  redactResultCopies(line, arena, ctx);
  stripRetainedBodies(line, arena);
  stripImages(line, arena);
  redactProgressAndSnippets(line, arena, ctx, depth);
}

// Tool uses of one assistant message object.
void addToolUses(RedactionContext& ctx, const Value& lineObj, Arena& arena) {
  if (stringMember(lineObj, "type") != "assistant") return;
  auto msg = objectOf(lineObj.find("message"), arena);
  if (!msg) return;
  auto blocks = objectList(msg->find("content"), arena);
  if (!blocks) return;
  for (const auto& b : *blocks) {
    if (stringMember(b, "type") != "tool_use") continue;
    auto id = stringMember(b, "id").value_or("");
    auto name = stringMember(b, "name").value_or("");
    if (id.empty() || name.empty()) continue;
    ToolUseInfo info{name, ""};
    if (auto input = objectOf(b.find("input"), arena)) {
      info.FilePath = stringMember(*input, "file_path").value_or("");
    }
    ctx.toolUsesByID[id] = std::move(info);
  }
}

// The size of the longest common subsequence of two line lists, from the
// length of the shortest edit script (Myers): the same number the classic
// dynamic program gives, in time proportional to the size of the change.
int64_t lcsLen(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
  const int64_t max = n + m;
  if (max == 0) return 0;
  std::vector<int64_t> v(static_cast<size_t>(2 * max + 2), 0);
  const int64_t off = max + 1;
  for (int64_t d = 0; d <= max; ++d) {
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x;
      if (k == -d ||
          (k != d && v[static_cast<size_t>(off + k - 1)] < v[static_cast<size_t>(off + k + 1)])) {
        x = v[static_cast<size_t>(off + k + 1)];
      } else {
        x = v[static_cast<size_t>(off + k - 1)] + 1;
      }
      int64_t y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) {
        ++x;
        ++y;
      }
      v[static_cast<size_t>(off + k)] = x;
      if (x >= n && y >= m) return (n + m - d) / 2;
    }
  }
  return 0;
}

std::vector<std::string_view> splitDiffLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string RedactionContext::toolName(const std::string& id) const {
  auto it = toolUsesByID.find(id);
  return it == toolUsesByID.end() ? "" : it->second.Name;
}

void addContextLine(RedactionContext& ctx, std::string_view line) {
  std::string_view t = common::TrimSpace(line);
  if (t.empty() || t.find("\"tool_use\"") == std::string_view::npos) return;
  // The steps below scan the line's containers level by level.
  json::ScanMemo scanned(t);
  auto obj = json::ParseRawTop(t);
  if (!obj || !obj->isObject()) return;
  Arena arena;
  addToolUses(ctx, *obj, arena);
  // A sub-agent's messages travel inside progress lines.
  if (stringMember(*obj, "type") == "progress") {
    auto data = objectOf(obj->find("data"), arena);
    if (!data) return;
    if (auto msg = objectOf(data->find("message"), arena)) addToolUses(ctx, *msg, arena);
    if (auto list = arrayOf(data->find("normalizedMessages"), arena)) {
      for (const auto& item : list->items()) {
        if (auto msg = objectOf(&item, arena)) addToolUses(ctx, *msg, arena);
      }
    }
  }
}

RedactionContext buildRedactionContext(const std::vector<std::string>& lines) {
  RedactionContext ctx;
  for (const auto& l : lines) addContextLine(ctx, l);
  return ctx;
}

namespace {

// The rewritten line, or nullopt when the line stays as it is. `names`
// remembers member names already found free of secrets in this file;
// `unparsed` counts the lines that are not JSON.
std::optional<std::string> rewrite(std::string_view raw, const RedactionContext& ctx,
                                   secretscan::NameMemo& names, int64_t& unparsed) {
  std::string_view t = common::TrimSpace(raw);
  if (t.empty()) return std::nullopt;
  // The steps and the scrubbing scan the line's containers level by level:
  // each long string is read once, not once per level.
  json::ScanMemo scanned(t);
  auto parsed = json::ParseRawTop(t);
  if (!parsed) {
    // Cut short or not JSON at all: nothing in it can be told apart.
    ++unparsed;
    return common::UnparsedLineJSON(t);
  }
  Arena arena;
  Line line{std::move(*parsed), "", false, {}};
  if (line.obj.isObject()) {
    line.type = stringMember(line.obj, "type").value_or("");
    rewriteLineSteps(line, arena, ctx, 0);
  }
  // Whatever the table does not let through leaves as statistics.
  failClosed(line, arena);
  std::string text;
  std::optional<json::ScanMemo> rebuiltScanned;
  if (line.changed) {
    text = json::Encode(line.obj);
    rebuiltScanned.emplace(text);
  }
  // Every string of the line is scrubbed, except under the identifier keys.
  auto scrubbed =
      secretscan::ScrubJSON(line.changed ? std::string_view(text) : t, scrubEnvelope(), &names);
  if (scrubbed.Changed) return std::move(scrubbed.Text);
  if (line.changed) return text;
  return std::nullopt;
}

}  // namespace

std::string_view FieldFateName(FieldFate fate) {
  switch (fate) {
    case FieldFate::Kept:
      return "kept";
    case FieldFate::Scrubbed:
      return "scrubbed";
    case FieldFate::Stub:
      return "stub";
    case FieldFate::Stats:
      return "statistics";
    case FieldFate::Removed:
      return "removed";
    case FieldFate::Line:
      return "line";
  }
  return "";
}

std::span<const FieldRule> FieldTable() { return kFieldTable; }

std::pair<std::string, bool> redactLine(std::string_view raw, const RedactionContext& ctx) {
  secretscan::NameMemo names;
  int64_t unparsed = 0;
  auto r = rewrite(raw, ctx, names, unparsed);
  if (!r) return {std::string(raw), false};
  return {std::move(*r), true};
}

std::string redactRawLines(const std::vector<std::string>& lines, int64_t* unparsed) {
  RedactionContext ctx = buildRedactionContext(lines);
  secretscan::NameMemo names;
  int64_t count = 0;
  std::string out;
  for (const auto& l : lines) {
    auto text = rewrite(l, ctx, names, count);
    out += text ? *text : l;
    out += '\n';
  }
  if (unparsed != nullptr) *unparsed += count;
  return out;
}

namespace {

// Whole lines of the file, read in batches of about kBatchBytes, and their
// rewritten text.
struct LineBatch {
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

  std::string input;
  std::vector<std::size_t> ends;  // where each line of `input` ends
  std::string output;
  int64_t unparsed = 0;  // lines rewriteAll found not to be JSON

  bool empty() const { return ends.empty(); }

  // Takes complete lines from the reader until the batch is full; false at
  // the end of the file, on a last line without its "\n", or on a read
  // error. Such a last line is taken when `takeCut`, else `cut` is set.
  bool fill(common::LineReader& reader, bool takeCut, bool& cut) {
    input.clear();
    ends.clear();
    std::string_view line;
    while (input.size() < kBatchBytes) {
      if (!reader.Next(line)) return false;
      if (!reader.terminated()) {
        if (!takeCut) {
          cut = true;
          return false;
        }
        input.append(line);
        ends.push_back(input.size());
        return false;
      }
      input.append(line);
      ends.push_back(input.size());
    }
    return true;
  }

  template <class Fn>
  void forEachLine(Fn fn) const {
    std::size_t start = 0;
    for (std::size_t end : ends) {
      fn(std::string_view(input.data() + start, end - start));
      start = end;
    }
  }

  void rewriteAll(const RedactionContext& ctx, secretscan::NameMemo& names) {
    output.clear();
    forEachLine([&](std::string_view line) {
      auto text = rewrite(line, ctx, names, unparsed);
      output.append(text ? std::string_view(*text) : line);
      output += '\n';
    });
  }
};

}  // namespace

namespace {

bool quietFor(const std::string& path, int64_t seconds) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return common::NowUnix() - static_cast<int64_t>(st.st_mtim.tv_sec) >= seconds;
}

}  // namespace

Result<types::RedactInfo> RedactRawFile(const std::string& path, const types::Config&,
                                        common::ByteSink& out) {
  // Taken before the read: a file quiet then whose last line lacks its "\n"
  // was left so by its writer, and the line goes as it is.
  const bool quiet = quietFor(path, kQuietSeconds);
  common::LineReader reader(path);
  if (!reader.ok()) return fail(reader.error());
  // In a file written lately, a last line without its "\n" is still being
  // written: it is left out and the result is partial (the file changes
  // when it completes, so it goes the next time). A big file goes in
  // batches of lines, two at a time, the second on another core.
  bool cut = false;
  LineBatch first, second;
  // Declared after the batches: destroyed first, it waits for a job that
  // still reads one.
  std::optional<common::HelperThread> helper;
  bool more = true;
  auto fillBoth = [&] {
    second.ends.clear();
    more = first.fill(reader, quiet, cut);
    if (more) more = second.fill(reader, quiet, cut);
    return !first.empty();
  };

  // First pass: the tool uses and the session start. The tool uses of the
  // second batch are gathered apart and laid over the first's, so a tool-use
  // id seen again keeps its last occurrence, as line-by-line reading would.
  RedactionContext ctx, secondCtx;
  types::RedactInfo info;
  auto sessionStart = [&info](std::string_view line) {
    if (info.SessionStart.empty()) info.SessionStart = lineSessionStart(line);
  };
  while (more && fillBoth()) {
    secondCtx.toolUsesByID.clear();
    common::OnTwoCores(
        helper, first,
        [&](const LineBatch& b) {
          b.forEachLine([&](std::string_view line) {
            addContextLine(ctx, line);
            sessionStart(line);
          });
        },
        second,
        [&](const LineBatch& b) {
          b.forEachLine([&](std::string_view line) { addContextLine(secondCtx, line); });
        });
    if (info.SessionStart.empty()) second.forEachLine(sessionStart);
    for (auto& [id, use] : secondCtx.toolUsesByID)
      ctx.toolUsesByID.insert_or_assign(id, std::move(use));
  }
  if (reader.failed()) return fail(reader.error());
  if (auto r = reader.Rewind(); !r) return fail(r.error());

  // Second pass: each line's rewrite reads only the context. Each side keeps
  // its own memo of names found free of secrets (a cache: the text is the
  // same with or without it). Batches are written in order.
  secretscan::NameMemo names, otherNames;
  more = true;
  while (more && fillBoth()) {
    common::OnTwoCores(
        helper, first, [&](LineBatch& b) { b.rewriteAll(ctx, names); }, second,
        [&](LineBatch& b) { b.rewriteAll(ctx, otherNames); });
    if (auto r = out.Write(first.output); !r) return fail(r.error());
    if (!second.empty()) {
      if (auto r = out.Write(second.output); !r) return fail(r.error());
    }
    info.UnparsedLines += first.unparsed + second.unparsed;
    first.unparsed = second.unparsed = 0;
  }
  if (reader.failed()) return fail(reader.error());
  info.Partial = cut;
  return info;
}

LineDiff lineDiffCounts(std::string_view oldText, std::string_view newText) {
  auto a = splitDiffLines(oldText);
  auto b = splitDiffLines(newText);
  int64_t l = lcsLen(a, b);
  LineDiff d;
  d.added = static_cast<int64_t>(b.size()) - l;
  d.removed = static_cast<int64_t>(a.size()) - l;
  d.modified = std::min(d.added, d.removed);
  return d;
}

}  // namespace wyrl::claude
