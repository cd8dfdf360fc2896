/*
 * Reduces a Claude Code session log to its skeleton. SkeletonRawBytes first takes the session id,
 * timestamp and cwd from the raw lines, then redacts all lines together and passes each redacted
 * line to skeletonizeLine, which keeps only user and assistant lines. skeletonizeMessage copies a
 * fixed set of message keys. skeletonizeContent turns the content into stubs plus the text used
 * for metrics, while skeletonizeBlock and scrubToolInput strip single content blocks and tool
 * inputs.
 */
#include "agents/claude/skeleton.hpp"

#include <array>
#include <optional>

#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "agents/claude/redact.hpp"

namespace wyrl::claude {
namespace {

using json::Value;

// The top-level keys copied unchanged onto each skeleton line when present; everything else on the
// line is dropped.
constexpr std::array<std::string_view, 7> kKeptLineKeys = {
    "type", "timestamp", "sessionId", "requestId", "isSidechain", "isMeta", "isCompactSummary"};
// Message keys copied as they stand; the content is rebuilt separately.
constexpr std::array<std::string_view, 6> kKeptMessageKeys = {"role", "model",       "usage",
                                                              "type", "stop_reason", "id"};
// A text starting with one of these is reduced to the prefix itself, so command and continuation
// markers stay recognisable without their payload.
constexpr std::array<std::string_view, 4> kMarkerPrefixes = {
    "<local-command-", "<command-name>", "<task-notification>", "This session is being continued"};
// Tool-input members holding a file path; their text is replaced by SkeletonPathPlaceholder of the
// path.
constexpr std::array<std::string_view, 5> kPathKeys = {"file_path", "filePath", "path",
                                                       "notebook_path", "notebookPath"};
// Tool-input members whose texts are enumerations (a search mode, an agent
// kind, a to-do state), not free text.
constexpr std::array<std::string_view, 4> kEnumKeys = {"output_mode", "subagent_type", "status",
                                                       "type"};
// Longest extension a placeholder keeps; longer ones may be words.

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (auto k : set) {
    if (k == s) return true;
  }
  return false;
}

void copyKept(const Value& from, Value& to, std::string_view key) {
  // An absent key stays absent rather than being set to null.
  if (const Value* v = from.find(key)) to.set(key, *v);
}

const std::string& textOf(const Value& block) {
  // A function-local static backs the empty result, so the returned reference stays valid when
  // "text" is missing or is not a string.
  static const std::string empty;
  const Value* t = block.find("text");
  return t && t->isString() ? t->str() : empty;
}

// A tool-use, tool-result or text block reduced; nullopt for every other
// block (thinking, images and the rest are left out).
std::optional<Value> skeletonizeBlock(const Value& block) {
  const Value* type = block.find("type");
  if (!type || !type->isString()) return std::nullopt;
  Value out = Value::Object();
  // A text block keeps only its stub (never in compaction mode here). A tool use keeps its id,
  // name and scrubbed input. A tool result keeps its ids and error flag, with its content always
  // emptied.
  if (type->str() == "text") {
    out.set("type", Value::String("text"));
    out.set("text", Value::String(stubStringContent(textOf(block), false)));
    return out;
  }
  if (type->str() == "tool_use") {
    out.set("type", Value::String("tool_use"));
    copyKept(block, out, "id");
    copyKept(block, out, "name");
    if (const Value* in = block.find("input")) out.set("input", scrubToolInput(*in));
    return out;
  }
  if (type->str() == "tool_result") {
    out.set("type", Value::String("tool_result"));
    copyKept(block, out, "tool_use_id");
    copyKept(block, out, "is_error");
    out.set("content", Value::String(""));
    return out;
  }
  return std::nullopt;
}

struct ContentSkeleton {
  std::string text;
  std::optional<Value> content;
};

// Gives the joined raw text used for metrics plus the content skeleton. No content gives no
// content member. A string gives itself and its stub. An array of objects only gives its text
// blocks joined by newlines and its reduced blocks. Any other shape gives "" and no text. For
// [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}] the text is "a\nb" and
// the content holds two text stubs.
ContentSkeleton skeletonizeContent(const Value* content, bool compaction) {
  if (!content) return {};
  if (content->isString()) {
    return {content->str(), Value::String(stubStringContent(content->str(), compaction))};
  }
  if (content->isArray()) {
    bool objects = true;
    // A single non-object element sends the whole array to the empty-string case.
    for (const auto& b : content->items()) objects = objects && b.isObject();
    if (objects) {
      ContentSkeleton out{"", Value::Array()};
      bool firstText = true;
      for (const auto& b : content->items()) {
        const Value* type = b.find("type");
        if (type && type->isString() && type->str() == "text") {
          if (!firstText) out.text += "\n";
          out.text += textOf(b);
          firstText = false;
        }
        if (auto s = skeletonizeBlock(b)) out.content->push_back(std::move(*s));
      }
      return out;
    }
  }
  return {"", Value::String("")};
}

// (text metrics, message skeleton)
std::pair<Value, Value> skeletonizeMessage(const Value* message, bool compaction) {
  // A missing, non-object or empty message still yields metrics for empty text and an empty
  // object, so each skeleton line has both members.
  if (!message || !message->isObject() || message->size() == 0)
    return {common::SkeletonTextMetricsJSON(""), Value::Object()};
  Value out = Value::Object();
  for (auto k : kKeptMessageKeys) copyKept(*message, out, k);
  auto c = skeletonizeContent(message->find("content"), compaction);
  if (c.content) out.set("content", std::move(*c.content));
  return {common::SkeletonTextMetricsJSON(c.text), std::move(out)};
}

bool isCompaction(const Value& line) {
  const Value* v = line.find("isCompactSummary");
  return v && v->isBool() && v->boolean();
}

}  // namespace

// The order matters: marker prefixes first, then the interruption notice, then blank text, else
// "x". For example "<command-name>foo" gives "<command-name>", "  " gives "" and "hello" gives
// "x". With compaction, every text gives "x", even a blank one.
std::string stubStringContent(std::string_view text, bool compaction) {
  if (!compaction) {
    for (auto p : kMarkerPrefixes) {
      if (common::HasPrefix(text, p)) return std::string(p);
    }
    if (common::HasPrefix(text, "[Request interrupted")) return "[Request interrupted]";
    if (common::TrimSpace(text).empty()) return "";
  }
  return "x";
}

json::Value scrubToolInput(const json::Value& input) {
  switch (input.type()) {
    case json::Type::String:
      return Value::String("");
    case json::Type::Array: {
      Value out = Value::Array();
      // String elements become "" in place, which keeps the array length; other elements are
      // scrubbed recursively.
      for (const auto& e : input.items())
        out.push_back(e.isString() ? Value::String("") : scrubToolInput(e));
      return out;
    }
    case json::Type::Object: {
      Value out = Value::Object();
      for (const auto& e : input.entries()) {
        // Non-string members recurse, so nested objects are scrubbed too. A string member survives
        // only under a path or enumeration key; every other string member is removed.
        if (!e.value.isString()) {
          out.set(e.key, scrubToolInput(e.value));
        } else if (oneOf(kPathKeys, e.key)) {
          out.set(e.key, Value::String(common::SkeletonPathPlaceholder(e.value.str())));
        } else if (oneOf(kEnumKeys, e.key)) {
          out.set(e.key, e.value);
        }
      }
      return out;
    }
    default:
      // Numbers, booleans and null pass through unchanged.
      return input;
  }
}

std::pair<std::string, bool> skeletonizeLine(std::string_view line) {
  auto v = json::Parse(line);
  // A line that is not a JSON object, or whose type is not "user" or "assistant", produces
  // nothing.
  if (!v || !v->isObject()) return {"", false};
  const Value* type = v->find("type");
  if (!type || !type->isString() || (type->str() != "user" && type->str() != "assistant"))
    return {"", false};
  Value out = Value::Object();
  for (auto k : kKeptLineKeys) copyKept(*v, out, k);
  auto [metrics, message] = skeletonizeMessage(v->find("message"), isCompaction(*v));
  out.set("message", std::move(message));
  out.set("text_metrics", std::move(metrics));
  return {json::Encode(out), true};
}

SkeletonFile SkeletonRawBytes(std::string_view data) {
  std::vector<std::string> lines;
  for (auto l : common::SplitLines(data)) lines.emplace_back(l);
  SkeletonFile out;
  for (const auto& l : lines) {
    // Stops scanning once all three fields are filled. Each field keeps its first non-empty string
    // value, so a later line cannot overwrite it.
    if (!out.SessionID.empty() && !out.Timestamp.empty() && !out.WorkingDir.empty()) break;
    auto members = json::ScanObject(l);
    if (!members) continue;
    auto take = [&](std::string& into, std::string_view key) {
      if (!into.empty()) return;
      const json::Member* m = json::FindMember(*members, key);
      if (!m || json::TypeOf(m->raw) != json::Type::String) return;
      if (auto s = json::DecodeString(m->raw)) into = *s;
    };
    take(out.SessionID, "sessionId");
    take(out.Timestamp, "timestamp");
    take(out.WorkingDir, "cwd");
  }
  // Redaction runs on the whole list of lines before skeletonizing, so the text metrics reflect
  // redacted text, while the fields above come from the raw lines.
  const std::string redacted = redactRawLines(lines);
  for (auto l : common::SplitLines(redacted)) {
    // Blank lines and lines that skeletonizeLine rejects add nothing, so Bytes can end up empty.
    if (common::TrimSpace(l).empty()) continue;
    auto [s, ok] = skeletonizeLine(l);
    if (!ok) continue;
    out.Bytes += s;
    out.Bytes += '\n';
  }
  return out;
}

Result<SkeletonFile> SkeletonRawFile(const std::string& path) {
  auto data = common::ReadFile(path);
  if (!data) return fail(data.error());
  return SkeletonRawBytes(*data);
}

}  // namespace wyrl::claude
