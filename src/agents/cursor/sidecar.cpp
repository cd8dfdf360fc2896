/*
 * Builds the redacted upload for one Cursor conversation, either a sidecar of JSON lines or, as a
 * fallback, the conversation's transcript redacted line by line. RedactRawFile first tries the
 * sidecar: it reads the global database in one read snapshot, along with the transcript and the
 * agent store, then merges what they hold. From this it writes a conversation record, one record
 * per message, and the raw bubble and checkpoint records scrubbed member by member according to
 * the field table's fate for each path. When that build fails for a file other than store.db, each
 * transcript line has its attachments, patches and fields stripped and scrubbed instead. The
 * compiled patterns are shared through function statics.
 */
#include "agents/cursor/sidecar.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "agents/cursor/conversation.hpp"
#include "agents/cursor/db.hpp"
#include "agents/cursor/enrich.hpp"
#include "agents/cursor/fields.hpp"
#include "agents/cursor/storedb.hpp"
#include "agents/cursor/transcripts.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/logger/logger.hpp"
#include "internal/patchstats/patchstats.hpp"
#include "internal/platform/platform.hpp"
#include "internal/regex/regex.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace wyrl::cursor {

namespace {

// Output for a removed or unreadable value that is neither a text nor an empty list, and for any
// value nested deeper than kMaxScrubDepth.
constexpr std::string_view kBodyStub = R"({"redacted":"body-stripped"})";

// The Regexp is heap-allocated and never deleted, so references held in function statics stay
// valid for the life of the process. The compile result is dereferenced unchecked, so every
// pattern passed here has to compile.
const regex::Regexp& compiled(const char* pattern) {
  // Callers keep one static reference per pattern.
  return *new regex::Regexp(*regex::Regexp::Compile(pattern));
}

const regex::Regexp& systemReminderRe() {
  // (?s) lets . span newlines and the lazy .*? stops at the first closing tag, so two reminders
  // with text between them are replaced separately and that text survives.
  static const regex::Regexp& re = compiled(R"((?s)<system-reminder>.*?</system-reminder>)");
  return re;
}
const regex::Regexp& thinkRe() {
  static const regex::Regexp& re = compiled(R"((?s)<think>.*?</think>)");
  return re;
}
const regex::Regexp& skillsBlockRe() {
  static const regex::Regexp& re =
      compiled(R"((?s)<manually_attached_skills>.*?</manually_attached_skills>)");
  return re;
}
const regex::Regexp& skillTagRe() {
  // Group 1 is the name attribute; the [^>]* on both sides allows other attributes before or after
  // it.
  static const regex::Regexp& re = compiled(R"re(<skill\s+[^>]*name="([^"]*)"[^>]*>)re");
  return re;
}
const regex::Regexp& filesBlockRe() {
  static const regex::Regexp& re =
      compiled(R"((?s)<manually_attached_files>.*?</manually_attached_files>)");
  return re;
}
const regex::Regexp& attachedFilesBlockRe() {
  static const regex::Regexp& re = compiled(R"((?s)<attached_files>.*?</attached_files>)");
  return re;
}
// Any element of an attached-files block that names its file.
const regex::Regexp& pathTagRe() {
  // \s+ after the element name requires at least one attribute, so a bare opening tag such as
  // <attached_files> is never taken for a file.
  static const regex::Regexp& re = compiled(R"re(<[A-Za-z_]+\s+[^>]*path="([^"]*)"[^>]*>)re");
  return re;
}
const regex::Regexp& fileTagRe() {
  static const regex::Regexp& re = compiled(R"re(<file\s+[^>]*path="([^"]*)"[^>]*>)re");
  return re;
}

// Each block replaced by one self-closing tag per tag found inside it, or
// by the stub when it has none.
std::pair<std::string, bool> replaceBlocks(std::string_view text, std::string_view marker,
                                           const regex::Regexp& block, const regex::Regexp& tag,
                                           std::string_view tagName, std::string_view attr,
                                           std::string_view stub) {
  // The cheap substring test skips the regex entirely; the text then comes back as a copy with
  // changed set to false.
  if (text.find(marker) == std::string_view::npos) return {std::string(text), false};
  std::string out;
  std::size_t last = 0;
  // Text between blocks is copied verbatim and each whole block, from its opening tag to its
  // closing tag, is replaced.
  for (const regex::MatchSpan& m : block.FindAll(text)) {
    out.append(text.substr(last, m.start - last));
    std::string_view inner = text.substr(m.start, m.end - m.start);
    std::string tags;
    while (true) {
      auto sub = tag.FindSubmatch(inner);
      if (sub.empty() || !sub[0]) break;
      tags += "<" + std::string(tagName) + " " + std::string(attr) + "=\"" +
              std::string(sub[1] ? *sub[1] : std::string_view()) + "\"/>";
      const std::size_t end =
          static_cast<std::size_t>(sub[0]->data() - inner.data()) + sub[0]->size();
      // A zero-length match at the start of the block would never shrink `inner`, so the loop
      // stops there.
      if (end == 0) break;
      inner.remove_prefix(end);
    }
    out += tags.empty() ? std::string(stub) : tags;
    last = m.end;
  }
  out.append(text.substr(last));
  // Changed is judged on the result, so a block that rewrites to exactly its own text reports no
  // change.
  const bool changed = out != text;
  return {std::move(out), changed};
}

std::pair<std::string, bool> scrubManuallyAttachedSkills(std::string_view text) {
  return replaceBlocks(text, "<manually_attached_skills>", skillsBlockRe(), skillTagRe(), "skill",
                       "name", "<manually_attached_skills redacted/>");
}

std::pair<std::string, bool> scrubManuallyAttachedFiles(std::string_view text) {
  return replaceBlocks(text, "<manually_attached_files>", filesBlockRe(), fileTagRe(), "file",
                       "path", "<manually_attached_files redacted/>");
}

std::string textStatsJSON(std::string_view text) {
  // The three counts are emitted in a fixed key order as a small JSON object, without building a
  // JSON value first.
  const common::SizeStats s = common::TextSizeStats(text);
  return R"({"num_chars":)" + std::to_string(s.NumChars) + R"(,"num_lines":)" +
         std::to_string(s.NumLines) + R"(,"num_words":)" + std::to_string(s.NumWords) + "}";
}

// A JSON text becomes its size statistics, an empty list stays "[]", and anything else becomes the
// stub. This includes objects, numbers, non-empty lists and a string that fails to decode. For
// example, "abc" gives statistics, while [1] and {"a":1} give the stub.
std::string stripBody(std::string_view raw) {
  if (json::TypeOf(raw) == json::Type::String) {
    if (auto s = json::DecodeString(raw)) return textStatsJSON(*s);
  }
  // An empty list says nothing and keeps the shape the service reads.
  if (json::TypeOf(raw) == json::Type::Array) {
    if (auto items = json::ScanArray(raw); items && items->empty()) return "[]";
  }
  return std::string(kBodyStub);
}

// Tool inputs of these tools may carry file bodies or command text, so a ToolInput field of theirs
// goes through scrubToolInput.
bool writesFiles(std::string_view toolName) {
  return isEditTool(toolName) || toolName == "edit_file_v2" || toolName == "apply_patch" ||
         toolName == "ApplyPatch" || isShellTool(toolName);
}

// The name of the tool an object describes ("name"), when it is a text.
std::string toolNameOf(const std::vector<json::Member>& members) {
  // A missing or non-text name gives "", which turns off tool-input handling for the object's
  // members.
  const json::Member* m = json::FindMember(members, "name");
  if (m == nullptr || json::TypeOf(m->raw) != json::Type::String) return "";
  auto s = json::DecodeString(m->raw);
  return s ? *s : "";
}

// Deeper than this, a value is not looked into: it leaves as the body stub
// (no record of Cursor's nests anywhere near as deep).
constexpr int kMaxScrubDepth = 256;

// Where a value sits: the record kind and the members (and "[]" for list
// elements) from the record down to it.
struct FieldPath {
  // Rules for the record's kind, looked up once and shared by every value of the record.
  const FieldRules& Rules;
  // Views into the raw JSON being walked, plus the literal "[]"; each level pushes its segment
  // before recursing and pops it afterwards, so the vector always names the current value.
  std::vector<std::string_view> Segments;
};

std::string scrubValue(FieldPath& at, std::string_view raw, std::string_view toolName,
                       int depth = 0);

// A tool input of a file-writing tool: its bodies become statistics first.
std::string scrubToolInput(std::string_view toolName, std::string_view raw) {
  // Undecodable text falls to stripBody, whose own decode fails in the same way, so it leaves as
  // the body stub.
  std::string input;
  if (json::TypeOf(raw) == json::Type::String) {
    auto s = json::DecodeString(raw);
    if (!s) return stripBody(raw);
    input = std::move(*s);
    std::string sanitized = toolName == "ApplyPatch" ? sanitizeApplyPatchInput(input)
                                                     : sanitizeToolInput(toolName, input);
    // When the generic sanitizer leaves an edit_file_v2 text unchanged, the edit sanitizer is
    // tried as a second pass.
    if (toolName == "edit_file_v2" && sanitized == input) sanitized = sanitizeEditInput(input);
    // The sanitized text is scrubbed for secrets and then quoted back into a JSON string.
    return json::Quote(secretscan::Scrub(sanitized).Text);
  }
  if (json::TypeOf(raw) == json::Type::Object) {
    // A patch tool's object is its statistics or goes as statistics of a
    // patch; an edit_file_v2 object always becomes its statistics.
    if ((toolName == "ApplyPatch" || toolName == "apply_patch") && !isApplyPatchStats(raw)) {
      return sanitizeApplyPatchInput(raw);
    }
    if (toolName == "edit_file_v2" && !isEditFileV2Stats(raw)) {
      return secretscan::ScrubJSON(sanitizeEditFileV2Input(raw), {}).Text;
    }
    // Shell objects are stripped by the shell rules and then scrubbed as JSON.
    if (isShellTool(toolName)) return secretscan::ScrubJSON(stripShellInput(raw), {}).Text;
    // Already structured (a transcript's input): strip its bodies in place,
    // then scrub what is left (the statistics have nothing to strip).
    return secretscan::ScrubJSON(sanitizeEditInput(raw), {}).Text;
  }
  // A number, a boolean or a list is not tool input that can be sanitized, so it goes the
  // removed-body way: the stub, or "[]" for an empty list.
  return stripBody(raw);
}

// A text the table does not name: a short value of a naming member stays
// (scrubbed), an empty text stays, every other text becomes its statistics.
std::string unknownText(std::string_view key, const std::string& s) {
  // An empty text says nothing and stays as "" rather than becoming statistics.
  if (s.empty()) return "\"\"";
  // For example, "type":"text" stays (scrubbed), but a naming member's value over 100 characters
  // or spanning lines becomes its statistics.
  if (IsNamingMember(key) && s.find('\n') == std::string::npos &&
      static_cast<std::size_t>(common::CountChars(s)) <= kMaxNameChars) {
    return json::Quote(secretscan::Scrub(s).Text);
  }
  return textStatsJSON(s);
}

std::string scrubValue(FieldPath& at, std::string_view raw, std::string_view toolName, int depth) {
  const std::string_view trimmed = common::TrimSpace(raw);
  // Blank values and null are returned exactly as given, before any depth or table check.
  if (trimmed.empty() || trimmed == "null") return std::string(raw);
  if (depth > kMaxScrubDepth) return std::string(kBodyStub);
  // The fate comes from the full path; nullopt means the table does not know the field, and the
  // value then fails closed further down.
  const std::optional<FieldFate> fate = FieldFateOf(at.Rules, at.Segments);
  // Removed wins before the value's type is looked at, so an object or list at a removed path is
  // never walked: it becomes the stub, or "[]" if it is an empty list.
  if (fate == FieldFate::Removed) return stripBody(trimmed);
  // ToolInput of other tools, or where the enclosing object has no name, falls through to the
  // type-based handling: texts are scrubbed and objects and lists are walked member by member.
  if (fate == FieldFate::ToolInput && !toolName.empty() && writesFiles(toolName)) {
    return scrubToolInput(toolName, trimmed);
  }
  // For a list element this key is "[]", so a list item is checked against the naming members
  // under that name.
  const std::string_view key = at.Segments.empty() ? std::string_view() : at.Segments.back();
  switch (json::TypeOf(trimmed)) {
    case json::Type::String: {
      auto s = json::DecodeString(trimmed);
      // A string literal that does not decode becomes the body stub through stripBody.
      if (!s) return stripBody(trimmed);
      if (fate == FieldFate::Words) return json::Quote(redactContentText(*s));
      // Kept texts are still scrubbed for secrets; only numbers, booleans and null pass untouched.
      if (fate == FieldFate::Scrubbed || fate == FieldFate::ToolInput || fate == FieldFate::Kept) {
        return json::Quote(secretscan::Scrub(*s).Text);
      }
      // Only a field the table does not know reaches this line, since every named fate returned
      // above.
      return unknownText(key, *s);
    }
    case json::Type::Array: {
      auto items = json::ScanArray(trimmed);
      // A list that cannot be scanned is not guessed at and becomes the stub.
      if (!items) return std::string(kBodyStub);
      json::Value out = json::Value::Array();
      // Elements are scrubbed with no tool name, so a tool name never carries across a list; an
      // object inside the list finds its own tool name from its own members.
      at.Segments.push_back("[]");
      for (std::string_view item : *items) {
        out.push_back(json::Value::RawOwned(scrubValue(at, item, "", depth + 1)));
      }
      at.Segments.pop_back();
      return json::Encode(out);
    }
    case json::Type::Object: {
      auto members = json::ScanObject(trimmed);
      if (!members) return std::string(kBodyStub);
      // The object's own "name" decides the tool for its members, so in
      // {"name":"ApplyPatch","input":"..."} the input is judged by the patch rules.
      const std::string tool = toolNameOf(*members);
      json::Value out = json::Value::Object();
      for (const json::Member& m : *members) {
        at.Segments.push_back(m.key);
        // RawOwned holds already encoded JSON, so each scrubbed member is placed into the output
        // without being encoded a second time.
        out.set(m.key, json::Value::RawOwned(scrubValue(at, m.raw, tool, depth + 1)));
        at.Segments.pop_back();
      }
      return json::Encode(out);
    }
    case json::Type::Number:
    case json::Type::Bool:
      // The untrimmed raw text is returned, so any whitespace around a number or boolean is kept.
      return std::string(raw);
    default:
      // Any type not handled above becomes the stub instead of leaving as written.
      return std::string(kBodyStub);
  }
}

// A raw record's members, each scrubbed under its own key (below `prefix`
// in the field table's paths of `kind`), as a sorted object; nullopt when
// the value is not a JSON object.
std::optional<json::Value> scrubRawMap(std::string_view raw, std::string_view kind,
                                       std::string_view prefix) {
  // The type test uses the trimmed text, while the scan runs on the raw text.
  if (json::TypeOf(common::TrimSpace(raw)) != json::Type::Object) return std::nullopt;
  auto members = json::ScanObject(raw);
  if (!members) return std::nullopt;
  const std::string tool = toolNameOf(*members);
  // With a prefix, paths gain one leading segment: kind "conversation" with prefix "rich" looks
  // member "title" up as rich.title.
  FieldPath at{FieldRulesOf(kind), {}};
  if (!prefix.empty()) at.Segments.push_back(prefix);
  json::Value out = json::Value::Object();
  for (const json::Member& m : *members) {
    at.Segments.push_back(m.key);
    out.set(m.key, json::Value::RawOwned(scrubValue(at, m.raw, tool)));
    at.Segments.pop_back();
  }
  return out;
}

// Files the agent attached to a message on its own (open and recently
// viewed files, selections): one tag per file, no body.
std::pair<std::string, bool> scrubAttachedFiles(std::string_view text) {
  return replaceBlocks(text, "<attached_files>", attachedFilesBlockRe(), pathTagRe(), "file",
                       "path", "<attached_files redacted/>");
}

// ---- Raw records of the global database -------------------------------------------

struct RichBubble {
  std::string BubbleID;
  std::string Raw;
  // Bubbles not listed in the composer's headers keep this value and are then ordered by id among
  // themselves.
  int64_t SortOrder = kUnlistedSortOrder;
};

struct RichConversation {
  // Only the first row whose value is a JSON object is kept.
  std::optional<std::string> ComposerRaw;
  std::vector<RichBubble> Bubbles;
  std::vector<std::string> Checkpoints;
};

bool isObjectJSON(std::string_view v) {
  // The value must validate in full, not just begin like an object, before it is kept as a raw
  // record.
  return json::Validate(v) && json::TypeOf(common::TrimSpace(v)) == json::Type::Object;
}

// Maps each bubble id to its position in fullConversationHeadersOnly. For example,
// [{"bubbleId":"a"},{"bubbleId":null},{"bubbleId":"b"}] gives a→0 and b→2. A later duplicate id
// overwrites the earlier position.
std::map<std::string, int64_t> headerOrder(std::string_view composer) {
  std::map<std::string, int64_t> order;
  auto members = json::ScanObject(composer);
  if (!members) return order;
  const json::Member* h = json::FindMember(*members, "fullConversationHeadersOnly");
  if (h == nullptr) return order;
  auto items = json::ScanArray(h->raw);
  if (!items) return order;
  std::map<std::string, int64_t> found;
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto item = json::ScanObject((*items)[i]);
    // One malformed header or one non-text id discards the whole order rather than keeping a
    // partial one.
    if (!item) return {};
    const json::Member* id = json::FindMember(*item, "bubbleId");
    if (id == nullptr || json::TypeOf(id->raw) == json::Type::Null) continue;
    auto s = json::DecodeString(id->raw);
    if (!s) return {};
    // Empty ids are skipped, so they never match any bubble.
    if (!s->empty()) found[*s] = static_cast<int64_t>(i);
  }
  return found;
}

Result<std::optional<RichConversation>> extractRichConversation(const DB& db,
                                                                const std::string& id) {
  RichConversation rich;
  const std::string composerKey = "composerData:" + id;
  const std::string composerContext = "loading raw composer " + id;
  Status st = db.each(
      "SELECT value FROM cursorDiskKV WHERE key = ?", {composerKey},
      [&](const Row& row) -> Status {
        auto v = row.bytes(0);
        if (v && !rich.ComposerRaw && isObjectJSON(*v)) rich.ComposerRaw = std::string(*v);
        return {};
      },
      composerContext, composerContext);
  if (!st) return fail(st.error());
  const std::map<std::string, int64_t> order =
      rich.ComposerRaw ? headerOrder(*rich.ComposerRaw) : std::map<std::string, int64_t>{};

  const std::string bubblePrefix = "bubbleId:" + id + ":";
  st = eachKeyWithPrefix(
      db, bubblePrefix,
      [&](const Row& row) -> Status {
        auto k = row.bytes(0);
        auto v = row.bytes(1);
        // The prefix is checked again on each row, and rows with a missing key or value, or a
        // value that is not a JSON object, are skipped without failing.
        if (!k || !v || !k->starts_with(bubblePrefix) || !isObjectJSON(*v)) return {};
        RichBubble b;
        b.BubbleID = bubbleIDFromKey(*k);
        if (auto it = order.find(b.BubbleID); it != order.end()) b.SortOrder = it->second;
        b.Raw = std::string(*v);
        rich.Bubbles.push_back(std::move(b));
        return {};
      },
      "loading raw bubbles for " + id, "iterating raw bubbles");
  if (!st) return fail(st.error());
  // The sort is stable, ordered by header position and then by bubble id, so the output order does
  // not depend on the order rows are read.
  std::stable_sort(rich.Bubbles.begin(), rich.Bubbles.end(),
                   [](const RichBubble& a, const RichBubble& b) {
                     if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
                     return a.BubbleID < b.BubbleID;
                   });

  const std::string checkpointPrefix = "checkpointId:" + id + ":";
  st = eachKeyWithPrefix(
      db, checkpointPrefix,
      [&](const Row& row) -> Status {
        auto k = row.bytes(0);
        auto v = row.bytes(1);
        if (!k || !v || !k->starts_with(checkpointPrefix) || !isObjectJSON(*v)) return {};
        rich.Checkpoints.emplace_back(*v);
        return {};
      },
      "loading checkpoints for " + id, "iterating checkpoints");
  if (!st) return fail(st.error());
  // A conversation with no raw records of any sort is an empty result, not an error.
  if (!rich.ComposerRaw && rich.Bubbles.empty() && rich.Checkpoints.empty()) {
    return std::optional<RichConversation>();
  }
  return std::optional<RichConversation>(std::move(rich));
}

// What the global database gives for one conversation, read in one
// snapshot: the rebuilt conversation and the raw records.
struct GlobalRead {
  // Carries its own error, so a failure here can still be outvoted by the other sources.
  Result<std::optional<ParsedConversation>> conversation;
  std::optional<RichConversation> rich;
};

GlobalRead readGlobal(const std::string& dbPath, const std::string& id, const WorkspaceMap& names) {
  // The default is an empty conversation without error, which is the answer when the database has
  // no conversation table.
  GlobalRead out{std::optional<ParsedConversation>(), std::nullopt};
  auto db = openDB(dbPath);
  if (!db) {
    out.conversation = fail(db.error());
    return out;
  }
  auto has = hasConversationTable(*db, dbPath);
  if (!has) {
    out.conversation = fail(has.error());
    return out;
  }
  if (!*has) return out;
  // The read transaction lives until return, so queryConversation and the raw-record reads see the
  // same database state.
  auto txn = db->beginRead();
  if (!txn) {
    out.conversation = fail(txn.error());
    return out;
  }
  out.conversation = queryConversation(*db, id, names);
  // Raw records only add detail: failing to read them never fails the sidecar.
  if (auto rich = extractRichConversation(*db, id)) out.rich = std::move(*rich);
  return out;
}

// ---- Records ----------------------------------------------------------------------------

// The texts a tool call carries besides its input: the details read out of
// the input (a command line, a query, a path, a pattern) hold what the input
// held, and go with their secrets scrubbed like it. Names and ids stay.
void scrubToolCallTexts(ToolCall& c) {
  // Each non-empty text is scrubbed in place; tool names, ids and the input itself are handled
  // elsewhere.
  for (std::string* text : {&c.FailureReason, &c.FilePath, &c.Pattern, &c.GlobDir, &c.OutputMode,
                            &c.Description, &c.SubagentType, &c.AgentDesc, &c.URL, &c.Query,
                            &c.Subject, &c.TaskStatus, &c.AnswerText}) {
    if (!text->empty()) *text = secretscan::Scrub(*text).Text;
  }
  for (std::string& option : c.OfferedOptions) option = secretscan::Scrub(option).Text;
}

Result<json::Value> messageRecord(const std::string& sessionID, const SessionMessage& message) {
  // The message is copied so that the caller's merged conversation stays unredacted.
  SessionMessage m = message;
  m.Content = redactContentText(m.Content);
  for (ToolCall& c : m.ToolCalls) {
    c.InputJSON = redactToolInputJSON(c.ToolName, c.InputJSON);
    scrubToolCallTexts(c);
  }
  json::Value v = ToJSON(m);
  // Message records have their keys sorted, and record_type and session_id are set after ToJSON,
  // so they replace any members of the same name.
  v.setSortKeys(true);
  v.set("record_type", json::Value::String("message"));
  v.set("session_id", json::Value::String(sessionID));
  return v;
}

std::string conversationRecord(const ParsedConversation& c, const types::Config& cfg,
                               const std::optional<json::Value>& rich) {
  // Insertion order is kept here, so the conversation record always starts with record_type
  // followed by the ids.
  json::Value o = json::Value::OrderedObject();
  o.set("record_type", json::Value::String("conversation"));
  o.set("session_id", json::Value::String(c.ConversationID));
  o.set("conversation_id", json::Value::String(c.ConversationID));
  o.set("provider", json::Value::String("cursor"));
  o.set("recorded_at", json::Value::String(c.RecordedAt));
  o.set("project_hash", json::Value::String(c.ProjectHash));
  if (!c.ProjectName.empty()) o.set("project_name", json::Value::String(c.ProjectName));
  // The title is redacted like message words and is left out when nothing remains of it.
  if (const std::string title = redactContentText(c.Title); !title.empty()) {
    o.set("title", json::Value::String(title));
  }
  if (!c.StartedAt.empty()) o.set("started_at", json::Value::String(c.StartedAt));
  if (!c.EndedAt.empty()) o.set("ended_at", json::Value::String(c.EndedAt));
  o.set("usage_by_model", ToJSON(c.UsageByModel));
  o.set("message_count", json::Value::Int(c.MessageCount));
  if (!cfg.Hostname.empty()) o.set("hostname", json::Value::String(cfg.Hostname));
  if (!cfg.CLIVersion.empty()) o.set("cli_version", json::Value::String(cfg.CLIVersion));
  // The scrubbed raw composer is attached only when one was read and parsed as an object.
  if (rich) o.set("rich", *rich);
  return json::Encode(o);
}

bool isStoreDBPath(const std::string& path) { return platform::BaseName(path) == "store.db"; }

// No source holds a message of the conversation. For an agent store that
// was read without error, that is a store created before its first
// message: nothing to send yet, which is no failure.
Error noConversation(const std::string& path, const std::string& id, bool storeRead) {
  std::string message = "no cursor conversation found for " + id;
  // Only an agent store that was read without error gets ErrNoContentYet; every other case is a
  // plain error.
  if (storeRead && isStoreDBPath(path)) return Error(std::move(message), types::ErrNoContentYet);
  return Error(std::move(message));
}

struct Built {
  std::string Bytes;
  std::string SessionStart;
  std::string ID;
};

Result<Built> buildSidecarRawFile(const std::string& path, const types::Config& cfg) {
  const std::string id = sidecarConversationID(path);
  // A path whose derived id is blank is refused before any source is opened.
  if (common::TrimSpace(id).empty()) return fail("missing cursor conversation id for " + path);
  const WorkspaceMaps maps = BuildWorkspaceMaps(cfg.CursorConfigDir);

  GlobalRead global = readGlobal(cfg.CursorDBPath, id, maps.Names);
  auto transcript = QueryTranscriptConversation(cfg.CursorProjectsDir, id);
  auto store = QueryStoreDBConversationByID(cfg.CursorChatsDir, id);
  // The build fails only when all three sources fail, and the message then joins the three errors.
  if (!global.conversation && !transcript && !store) {
    return fail(
        "querying cursor conversation sources: db=" + global.conversation.error().message() +
        " transcript=" + transcript.error().message() + " store.db=" + store.error().message());
  }
  // A source that failed alone counts as having nothing.
  auto value = [](auto& r) { return r ? *r : std::optional<ParsedConversation>(); };
  // Sources are merged pairwise: the global database with the agent store first, then that result
  // with the transcript.
  std::optional<ParsedConversation> merged = MergeConversations(
      MergeConversations(value(global.conversation), value(store)), value(transcript));
  // `store.has_value()` here means only that the store query did not fail, not that it found the
  // conversation.
  if (!merged) return fail(noConversation(path, id, store.has_value()));

  std::optional<json::Value> richComposer;
  // The raw composer is scrubbed under kind "conversation" with every path below "rich".
  if (global.rich && global.rich->ComposerRaw)
    richComposer = scrubRawMap(*global.rich->ComposerRaw, "conversation", "rich");

  // The output is one JSON object per line: the conversation, then its messages, then its bubbles
  // in sorted order, then its checkpoints.
  std::string out = conversationRecord(*merged, cfg, richComposer);
  out += '\n';
  for (const SessionMessage& m : merged->Messages) {
    auto rec = messageRecord(merged->ConversationID, m);
    if (!rec) return fail(rec.error());
    out += json::Encode(*rec);
    out += '\n';
  }
  if (global.rich) {
    for (const RichBubble& b : global.rich->Bubbles) {
      auto rec = scrubRawMap(b.Raw, "bubble", "");
      // The bubbles were already filtered to JSON objects on reading, but a failure here still
      // fails the whole build.
      if (!rec) return fail("encoding cursor sidecar bubble: not a JSON object");
      rec->set("record_type", json::Value::String("bubble"));
      rec->set("session_id", json::Value::String(merged->ConversationID));
      // bubble_id is set after the scrub, overwriting any member of that name, and left out when
      // the key gave no id.
      if (!b.BubbleID.empty()) rec->set("bubble_id", json::Value::String(b.BubbleID));
      out += json::Encode(*rec);
      out += '\n';
    }
    for (const std::string& raw : global.rich->Checkpoints) {
      auto rec = scrubRawMap(raw, "checkpoint", "");
      if (!rec) return fail("encoding cursor sidecar checkpoint: not a JSON object");
      rec->set("record_type", json::Value::String("checkpoint"));
      rec->set("session_id", json::Value::String(merged->ConversationID));
      out += json::Encode(*rec);
      out += '\n';
    }
  }
  std::string start = common::DashedTimestamp(merged->RecordedAt);
  // A missing or unparseable recorded time gives the literal "notimestamp" as the session start.
  if (start.empty()) start = "notimestamp";
  return Built{std::move(out), std::move(start), id};
}

// ---- Transcript fallback ------------------------------------------------------------------

Result<std::string> rawSessionStart(const std::string& dbPath, const std::string& filePath) {
  // The id is the file name without its directory or extension.
  const std::string id = platform::BaseName(platform::StripExt(filePath));
  // A blank id or database path gives "notimestamp" without opening anything.
  if (common::TrimSpace(id).empty() || common::TrimSpace(dbPath).empty())
    return std::string("notimestamp");
  auto db = openDB(dbPath);
  if (!db) return fail(db.error());
  auto has = hasConversationTable(*db, dbPath);
  if (!has) return fail(has.error());
  // A database without the conversation table gives "notimestamp" rather than an error.
  if (!*has) return std::string("notimestamp");
  auto c = loadComposer(*db, id);
  if (!c) return fail(c.error());
  // The composer's time in epoch milliseconds is formatted and then dashed; an empty result falls
  // back to "notimestamp".
  std::string start = common::DashedTimestamp(formatEpochMs(composerTime(*c)));
  return start.empty() ? std::string("notimestamp") : start;
}

// The line's "message" object and its "content" member, when present.
struct MessageContent {
  // A copy of the line's message: edits go to this copy, and the caller writes it back with
  // line.set only when something changed.
  json::Value message;
  json::Value* content = nullptr;
};

std::optional<MessageContent> messageContent(json::Value& line) {
  json::Value* msg = line.find("message");
  if (msg == nullptr || !msg->isObject()) return std::nullopt;
  MessageContent mc;
  mc.message = *msg;
  mc.content = mc.message.find("content");
  // A message without content is treated the same as no message at all.
  if (mc.content == nullptr) return std::nullopt;
  return mc;
}

// An empty list counts as a list of objects.
bool isObjectList(const json::Value& v) {
  return v.isArray() && std::all_of(v.items().begin(), v.items().end(),
                                    [](const json::Value& i) { return i.isObject(); });
}

// Only items whose type is "text" are touched. A string text goes through the scrubber, while a
// non-string text that contains the marker becomes the stub. Content that is not a list of objects
// but mentions the marker anywhere is replaced whole. For example, the content "see
// <manually_attached_files>…" becomes [{"text":"<manually_attached_files
// redacted/>","type":"text"}].
bool walkTextContent(json::Value& line, std::string_view marker, std::string_view stub,
                     std::pair<std::string, bool> (*scrubber)(std::string_view)) {
  auto mc = messageContent(line);
  if (!mc) return false;
  bool changed = false;
  if (isObjectList(*mc->content)) {
    for (json::Value& item : mc->content->items()) {
      const json::Value* type = item.find("type");
      json::Value* text = item.find("text");
      if (type == nullptr || !type->isString() || type->str() != "text" || text == nullptr)
        continue;
      if (text->isString()) {
        auto [next, did] = scrubber(text->str());
        if (did) {
          *text = json::Value::String(std::move(next));
          changed = true;
        }
      } else if (json::Encode(*text).find(marker) != std::string::npos) {
        *text = json::Value::String(std::string(stub));
        changed = true;
      }
    }
  } else if (json::Encode(*mc->content).find(marker) != std::string::npos) {
    json::Value item = json::Value::Object();
    item.set("text", json::Value::String(std::string(stub)));
    item.set("type", json::Value::String("text"));
    json::Value list = json::Value::Array();
    list.push_back(std::move(item));
    *mc->content = std::move(list);
    changed = true;
  }
  if (changed) line.set("message", std::move(mc->message));
  return changed;
}

// Content that is not a list of objects but mentions "ApplyPatch" as a JSON string is emptied to
// []. In a list of items, each ApplyPatch tool_use has its input replaced by patch metadata.
bool stripApplyPatchInput(json::Value& line) {
  auto mc = messageContent(line);
  if (!mc) return false;
  bool changed = false;
  if (!isObjectList(*mc->content)) {
    if (json::Encode(*mc->content).find("\"ApplyPatch\"") == std::string::npos) return false;
    *mc->content = json::Value::Array();
    changed = true;
  } else {
    for (json::Value& item : mc->content->items()) {
      const json::Value* type = item.find("type");
      const json::Value* name = item.find("name");
      if (type == nullptr || !type->isString() || type->str() != "tool_use" || name == nullptr ||
          !name->isString() || name->str() != "ApplyPatch") {
        continue;
      }
      const json::Value* input = item.find("input");
      const patchstats::ApplyPatchMetadata meta =
          (input != nullptr && input->isString())
              ? patchstats::BuildApplyPatchMetadata(input->str())
              : patchstats::ApplyPatchMetadata{};
      // An input that is not a text gets default metadata, so no raw body of any kind is left in
      // place.
      item.set("input", patchstats::ToJSON(meta));
      changed = true;
    }
  }
  if (changed) line.set("message", std::move(mc->message));
  return changed;
}

// One transcript line: attached skills and files reduced to their names,
// patch bodies to statistics, then the same scrub and stripping as every
// sidecar record (secrets, file bodies of edit tools, reasoning, tool
// results). A line that does not parse leaves as its size only.
std::string redactLine(std::string_view line, int64_t& unparsed) {
  const std::string_view trimmed = common::TrimSpace(line);
  // Blank lines pass through exactly as they were.
  if (trimmed.empty()) return std::string(line);
  auto parsed = json::Parse(trimmed);
  if (!parsed || !parsed->isObject()) {
    // The count lets the caller report how many lines left as their size only.
    ++unparsed;
    return common::UnparsedLineJSON(line);
  }
  json::Value obj = std::move(*parsed);
  // The encoding before any change decides below whether the original bytes can be returned as
  // they were.
  const std::string before = json::Encode(obj);
  // Attached skills and files are reduced and patches turned into statistics first; the field
  // scrub under "transcript" then runs on that result.
  walkTextContent(obj, "<manually_attached_skills>", "<manually_attached_skills redacted/>",
                  scrubManuallyAttachedSkills);
  walkTextContent(obj, "<manually_attached_files>", "<manually_attached_files redacted/>",
                  scrubManuallyAttachedFiles);
  stripApplyPatchInput(obj);
  auto scrubbed = scrubRawMap(json::Encode(obj), "transcript", "");
  if (!scrubbed) return common::UnparsedLineJSON(line);
  std::string out = json::Encode(*scrubbed);
  // A line the redaction did not change keeps its exact original bytes, including its spacing and
  // key order.
  return out == before ? std::string(line) : out;
}

struct RedactedLines {
  std::string Bytes;
  int64_t Unparsed = 0;
};

Result<RedactedLines> redactRawJSONL(const std::string& path) {
  auto data = common::ReadFile(path);
  if (!data) return fail(data.error());
  std::istringstream in(*data);
  auto lines = common::ReadAllLines(in);
  if (!lines) return fail(lines.error());
  RedactedLines out;
  for (const std::string& l : *lines) {
    out.Bytes += redactLine(l, out.Unparsed);
    // Every line gets a newline, so the output always ends with one.
    out.Bytes += '\n';
  }
  return out;
}

}  // namespace

// ---- Public ---------------------------------------------------------------------------------

std::string sidecarConversationID(const std::string& path) {
  const std::string base = platform::BaseName(path);
  // For store.db the id is its directory name: ".../abc/store.db" gives "abc".
  if (base == "store.db") return platform::BaseName(platform::DirName(path));
  const std::size_t dot = base.rfind('.');
  // Only the last extension is cut: "a.b.jsonl" gives "a.b", and a name without a dot is used
  // whole.
  return dot == std::string::npos ? base : base.substr(0, dot);
}

std::string redactContentText(std::string_view text) {
  if (text.empty()) return "";
  std::string s(text);
  // Each regex runs only when its opening tag appears; if ReplaceAll reports no change, the text
  // is kept as it was.
  if (s.find("<system-reminder>") != std::string::npos) {
    std::string out;
    if (systemReminderRe().ReplaceAll(s, "<system-reminder redacted/>", out)) s = std::move(out);
  }
  // Readable reasoning never leaves, wherever an agent wrote it.
  if (s.find("<think>") != std::string::npos) {
    std::string out;
    if (thinkRe().ReplaceAll(s, "<think redacted/>", out)) s = std::move(out);
  }
  // The tag removals run before the secret scrub, so the scrub only sees what is actually left to
  // send.
  s = scrubManuallyAttachedSkills(s).first;
  s = scrubManuallyAttachedFiles(s).first;
  s = scrubAttachedFiles(s).first;
  return secretscan::Scrub(s).Text;
}

std::string redactToolInputJSON(std::string_view toolName, std::string_view input) {
  // An empty input stays empty rather than being scrubbed.
  if (input.empty()) return "";
  // The readers' statistics objects have no content left to scrub. Any
  // other input of these tools, an object included, may hold the patch or
  // the file it writes: it is reduced to statistics like a patch text.
  if (toolName == "ApplyPatch" || toolName == "apply_patch") {
    // Statistics objects already produced by the readers pass unchanged, without any scrub.
    if (isApplyPatchStats(input)) return std::string(input);
    return secretscan::Scrub(sanitizeApplyPatchInput(input)).Text;
  }
  if (toolName == "edit_file_v2") {
    if (isEditFileV2Stats(input)) return std::string(input);
    if (isObjectJSON(input)) {
      return secretscan::Scrub(sanitizeEditFileV2Input(input)).Text;
    }
    // An edit_file_v2 input that is not an object is only scrubbed for secrets.
    return secretscan::Scrub(input).Text;
  }
  if (isEditTool(toolName)) return secretscan::Scrub(sanitizeEditInput(input)).Text;
  if (isShellTool(toolName)) return secretscan::Scrub(stripShellInput(input)).Text;
  // Inputs of any other tool keep their content and are only scrubbed for secrets.
  return secretscan::Scrub(input).Text;
}

std::string scrubJSONValue(std::string_view key, std::string_view raw) {
  // The key is treated as a top-level member of a bubble record, with no tool name in effect.
  FieldPath at{FieldRulesOf("bubble"), {key}};
  return scrubValue(at, raw, "");
}

Result<types::RedactInfo> RedactRawFile(const std::string& path, const types::Config& cfg,
                                        common::ByteSink& out) {
  auto built = buildSidecarRawFile(path, cfg);
  if (built) {
    if (Status st = out.Write(built->Bytes); !st) return fail(st.error());
    return types::RedactInfo{built->SessionStart, built->ID};
  }
  // An agent store is not a transcript, so a store.db path has no fallback and its build error is
  // returned.
  if (isStoreDBPath(path)) return fail(built.error());
  logger::Warn("cursor sidecar build failed; falling back to transcript redaction", "path", path,
               "err", built.error());
  // For the fallback, the file itself is redacted as JSON lines.
  auto redacted = redactRawJSONL(path);
  if (!redacted) return fail(redacted.error());
  // The session start is resolved before writing, so when it fails nothing has been written to
  // `out`.
  auto start = rawSessionStart(cfg.CursorDBPath, path);
  if (!start) return fail(start.error());
  if (Status st = out.Write(redacted->Bytes); !st) return fail(st.error());
  // The fallback carries no conversation id.
  types::RedactInfo info{*start, ""};
  info.UnparsedLines = redacted->Unparsed;
  return info;
}

std::string stripBodyValue(std::string_view raw) { return stripBody(raw); }

std::optional<json::Value> scrubRecordMap(std::string_view raw) {
  // Agent store values are scrubbed as kind "agentkv", with every path below "raw".
  return scrubRawMap(raw, "agentkv", "raw");
}

}  // namespace wyrl::cursor
