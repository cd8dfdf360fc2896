#include "agents/codex/skeleton.hpp"

#include <array>
#include <optional>
#include <vector>

#include "agents/codex/redact.hpp"
#include "agents/codex/session_files.hpp"
#include "internal/common/linereader.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/json/json.hpp"

namespace wyrl::codex {
namespace {

using json::Value;

constexpr std::array<std::string_view, 3> kMarkerPrefixes = {"# AGENTS.md", "<environment_context>",
                                                             "<INSTRUCTIONS>"};

void copyKept(const Value& from, Value& to, std::string_view key) {
  if (const Value* v = from.find(key)) to.set(key, *v);
}

std::string_view stringOf(const Value* v) {
  return v && v->isString() ? std::string_view(v->str()) : "";
}

struct ContentSkeleton {
  std::string text;
  std::optional<Value> content;
};

ContentSkeleton skeletonizeCodexContent(const Value* content) {
  if (!content) return {};
  if (content->isString()) return {content->str(), Value::String(stubCodexText(content->str()))};
  if (content->isArray()) {
    bool objects = true;
    for (const auto& e : content->items()) objects = objects && e.isObject();
    if (objects) {
      ContentSkeleton out{"", Value::Array()};
      bool first = true;
      for (const auto& e : content->items()) {
        const std::string_view text = stringOf(e.find("text"));
        if (!first) out.text += "\n";
        out.text += text;
        first = false;
        Value o = Value::Object();
        copyKept(e, o, "type");
        o.set("text", Value::String(stubCodexText(text)));
        out.content->push_back(std::move(o));
      }
      return out;
    }
  }
  return {"", Value::String("")};
}

// The payload skeleton of one line, or nullopt when the line yields none.
// `original` is the record as the log holds it, before redaction stubbed
// its texts (nullptr when unknown): a message's metrics are those of the
// text it had.
std::optional<Value> payloadSkeleton(std::string_view lineType, const Value& payload,
                                     const Value* original) {
  Value out = Value::Object();
  const std::string_view itemType = stringOf(payload.find("type"));
  if (lineType == "session_meta") {
    copyKept(payload, out, "id");
    copyKept(payload, out, "originator");
    return out;
  }
  if (lineType == "turn_context") {
    copyKept(payload, out, "model");
    return out;
  }
  if (lineType == "compacted") return out;
  if (lineType == "event_msg") {
    if (itemType == "token_count") {
      copyKept(payload, out, "type");
      copyKept(payload, out, "info");
      return out;
    }
    if (itemType == "turn_aborted") {
      copyKept(payload, out, "type");
      return out;
    }
    return std::nullopt;
  }
  if (lineType != "response_item" || itemType == "reasoning") return std::nullopt;
  if (itemType == "function_call" || itemType == "custom_tool_call") {
    copyKept(payload, out, "type");
    copyKept(payload, out, "name");
    copyKept(payload, out, "call_id");
    return out;
  }
  if (itemType == "function_call_output" || itemType == "custom_tool_call_output") {
    copyKept(payload, out, "type");
    copyKept(payload, out, "call_id");
    return out;
  }
  if (!payload.find("role")) return std::nullopt;
  copyKept(payload, out, "type");
  copyKept(payload, out, "role");
  auto c = skeletonizeCodexContent(payload.find("content"));
  if (c.content) out.set("content", std::move(*c.content));
  const std::string text =
      original != nullptr && original->isObject() &&
              stringOf(original->find("role")) == stringOf(payload.find("role"))
          ? skeletonizeCodexContent(original->find("content")).text
          : c.text;
  out.set("text_metrics", common::SkeletonTextMetricsJSON(text));
  return out;
}

// Whether a line is in the older format: a record without the envelope (no
// payload, and a "type" that is no envelope kind, or none).
bool olderFormat(const Value& line) {
  if (line.find("payload") != nullptr) return false;
  const std::string_view type = stringOf(line.find("type"));
  return type != "session_meta" && type != "response_item" && type != "event_msg" &&
         type != "turn_context" && type != "compacted";
}

// The record a parsed line holds: its payload, or for the older format the
// line itself.
const Value* recordOf(const Value& line) {
  if (olderFormat(line)) return &line;
  const Value* p = line.find("payload");
  return p != nullptr && p->isObject() ? p : nullptr;
}

// The skeleton line of a redacted line; `originalLine` is that line as the
// log holds it.
std::optional<std::string> skeletonLine(std::string_view line, std::string_view originalLine) {
  auto v = json::Parse(line);
  if (!v || !v->isObject()) return std::nullopt;
  // A line that is no record (a line cut short leaves as its size) has no
  // skeleton.
  auto original = json::Parse(originalLine);
  if (!original || !original->isObject()) return std::nullopt;
  const Value* originalRecord = recordOf(*original);
  Value out = Value::Object();
  if (olderFormat(*v)) {
    // The same skeleton as the record would give inside an envelope.
    const std::string kind = olderKind(*v);
    auto p = payloadSkeleton(kind, *v, originalRecord);
    if (!p) return std::nullopt;
    out.set("type", Value::String(kind));
    copyKept(*v, out, "timestamp");
    out.set("payload", std::move(*p));
    return json::Encode(out);
  }
  static const Value kEmpty = Value::Object();
  const Value* payload = v->find("payload");
  if (!payload || !payload->isObject()) payload = &kEmpty;
  const Value* type = v->find("type");
  auto p = payloadSkeleton(stringOf(type), *payload, originalRecord);
  if (!p) return std::nullopt;
  copyKept(*v, out, "type");
  copyKept(*v, out, "timestamp");
  out.set("payload", std::move(*p));
  return json::Encode(out);
}

// A string member of a scanned object, "" when absent or not a string.
std::string memberString(const std::vector<json::Member>& members, std::string_view key) {
  const json::Member* m = json::FindMember(members, key);
  if (!m || json::TypeOf(m->raw) != json::Type::String) return "";
  auto s = json::DecodeString(m->raw);
  return s ? *s : "";
}

// Builds a skeleton one log line at a time.
class Builder {
 public:
  void Add(std::string_view line) {
    scanMeta(line);
    const std::string redacted = redact_(line);
    if (common::TrimSpace(redacted).empty()) return;
    if (auto s = skeletonLine(redacted, line)) {
      out_.Bytes += *s;
      out_.Bytes += '\n';
    }
  }
  SkeletonFile Take() { return std::move(out_); }

 private:
  // The session's time stamp (the first line's that has one), and its id
  // and working directory (the first meta record's that has them), read the
  // way the session id is read for the service.
  void scanMeta(std::string_view line) {
    if (out_.Timestamp.empty()) {
      if (auto members = json::ScanObject(common::TrimSpace(line)))
        out_.Timestamp = memberString(*members, "timestamp");
    }
    if (out_.SessionID.empty()) out_.SessionID = SessionMetaField(line, "id").value_or("");
    if (out_.WorkingDir.empty()) out_.WorkingDir = SessionMetaField(line, "cwd").value_or("");
  }

  LineRedactor redact_;
  SkeletonFile out_;
};

}  // namespace

std::string stubCodexText(std::string_view text) {
  for (auto p : kMarkerPrefixes) {
    if (common::HasPrefix(text, p)) return std::string(p);
  }
  if (text.find("<turn_aborted>") != std::string_view::npos) return "<turn_aborted></turn_aborted>";
  return common::TrimSpace(text).empty() ? "" : "x";
}

SkeletonFile SkeletonRawJSONL(std::string_view data) {
  Builder b;
  for (auto l : common::SplitLines(data)) b.Add(l);
  return b.Take();
}

Result<SkeletonFile> SkeletonRawFile(const std::string& path) {
  common::LineReader reader(path, 0, common::Compressed::Detect);
  if (!reader.ok()) return fail(reader.error());
  Builder b;
  std::string_view line;
  while (reader.Next(line)) b.Add(line);
  if (reader.failed()) return fail(reader.error());
  return b.Take();
}

}  // namespace wyrl::codex
