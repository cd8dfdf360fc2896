/*
 * Rebuilds Cursor conversations from the key-value rows of the global state database and gives
 * their JSON forms. Each public entry point opens the database, returns an empty result when it
 * has no conversation table, and begins one read snapshot before loading anything. Composer rows
 * give times, status, model and a conversation state; bubble rows are sorted and turned into
 * messages by bubbleToMessage. Summary blobs found by the hashes in the state are matched to
 * compaction messages in the order the state names them. An interrupted status adds a closing
 * system marker, and MergeConversations fills gaps in one parsed conversation from another.
 */
#include "agents/cursor/conversation.hpp"

#include <algorithm>
#include <utility>

#include "internal/anonymize/anonymize.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/json/decode.hpp"
#include "agents/cursor/enrich.hpp"

namespace wyrl::cursor {

namespace {

// Text of the system message added to interrupted conversations; hasCursorInterruptionMessage
// recognises it by its opening and closing tags, so both tags must stay in this text.
constexpr std::string_view kInterruptionContent =
    "<turn_aborted>\nCursor recorded this turn as interrupted, canceled, or aborted before "
    "completion.\n</turn_aborted>";
// Only blobs whose extracted text begins with this prefix are kept as compaction summaries.
constexpr std::string_view kSummaryPrefix = "[Previous conversation summary]";

// These helpers omit the key for empty text, zero or false, so the JSON carries only fields with a
// value; a real zero count is omitted too.
void setText(json::Value& obj, std::string_view key, const std::string& v) {
  if (!v.empty()) obj.set(key, json::Value::String(v));
}
void setInt(json::Value& obj, std::string_view key, int64_t v) {
  if (v != 0) obj.set(key, json::Value::Int(v));
}
void setFlag(json::Value& obj, std::string_view key, bool v) {
  if (v) obj.set(key, json::Value::Bool(true));
}

// Accepts lowercase hex only, so a hash with uppercase digits is skipped by
// loadCompactionSummaryBlobs.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Code points: the first `n` of a text (an invalid byte counts as one).
std::size_t codePointOffset(std::string_view s, std::size_t n, bool fromEnd) {
  // Byte offset of every code point start, in order.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A byte starts a code point unless it is a continuation byte (10xxxxxx); byte 0 always
    // counts, so a text that opens with a stray continuation byte still has a first start.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80 || i == 0) starts.push_back(i);
  }
  // Forward: start of code point n, or the text's end when it has n or fewer. Backward: with 8001
  // code points and n = 4000 this is starts[4001], so the tail keeps exactly the last 4000.
  if (!fromEnd) return n < starts.size() ? starts[n] : s.size();
  return n < starts.size() ? starts[starts.size() - n] : 0;
}

}  // namespace

// Loads one composer, its bubbles and its summary blobs without opening a transaction;
// QueryConversation begins the read snapshot first. The seen set keeps each state hash from being
// collected twice.
Result<std::optional<ParsedConversation>> queryConversation(const DB& db,
                                                            const std::string& composerID,
                                                            const WorkspaceMap& names) {
  auto composer = loadComposer(db, composerID);
  if (!composer) return fail(composer.error());
  auto bubbles = loadConversationBubbles(db, composerID);
  if (!bubbles) return fail(bubbles.error());
  std::vector<std::string> hashes;
  std::set<std::string> seen;
  appendConversationStateBlobHashes(hashes, seen, composer->ConversationState);
  auto summaries = loadCompactionSummaryBlobs(db, hashes);
  if (!summaries) return fail(summaries.error());
  ComposerContext ctx{composer->CreatedAt, composer->LastUpdatedAt, composer->Status,
                      composer->ModelName, composer->ConversationState};
  return buildConversation(composerID, std::move(*bubbles), names, *summaries, ctx);
}

// ---- JSON forms ---------------------------------------------------------------------

json::Value ToJSON(const ToolCall& c) {
  // An ordered object keeps the keys in the order they are set here.
  json::Value o = json::Value::OrderedObject();
  o.set("tool_name", json::Value::String(c.ToolName));
  o.set("category", json::Value::String(c.Category));
  setText(o, "input_json", c.InputJSON);
  setText(o, "tool_use_id", c.ToolUseID);
  // Success and duration are optional: written only when known, and a known false is still
  // written.
  if (c.Success) o.set("success", json::Value::Bool(*c.Success));
  setText(o, "failure_reason", c.FailureReason);
  setFlag(o, "failure_reason_trimmed", c.FailureReasonTrimmed);
  if (c.DurationMs) o.set("duration_ms", json::Value::Int(*c.DurationMs));
  setText(o, "file_path", c.FilePath);
  setInt(o, "start_line", c.StartLine);
  setInt(o, "line_limit", c.LineLimit);
  setInt(o, "old_len", c.OldLen);
  setInt(o, "new_len", c.NewLen);
  setFlag(o, "replace_all", c.ReplaceAll);
  setInt(o, "content_len", c.ContentLen);
  setText(o, "pattern", c.Pattern);
  setText(o, "glob_dir", c.GlobDir);
  setText(o, "output_mode", c.OutputMode);
  setText(o, "description", c.Description);
  setText(o, "subagent_type", c.SubagentType);
  setText(o, "agent_desc", c.AgentDesc);
  setInt(o, "prompt_len", c.PromptLen);
  setText(o, "url", c.URL);
  setText(o, "query", c.Query);
  setText(o, "subject", c.Subject);
  setInt(o, "body_len", c.BodyLen);
  setText(o, "task_id", c.TaskID);
  setText(o, "task_status", c.TaskStatus);
  setInt(o, "question_count", c.QuestionCount);
  setText(o, "answer_text", c.AnswerText);
  if (!c.OfferedOptions.empty()) {
    json::Value list = json::Value::Array();
    for (const std::string& s : c.OfferedOptions) list.push_back(json::Value::String(s));
    o.set("offered_options", std::move(list));
  }
  setFlag(o, "is_other_answer", c.IsOtherAnswer);
  setFlag(o, "interrupted", c.Interrupted);
  return o;
}

json::Value ToJSON(const SessionMessage& m) {
  json::Value o = json::Value::OrderedObject();
  // Ordinal, role, content and timestamp are written even when empty; the remaining fields follow
  // the omit-if-empty rule.
  o.set("ordinal", json::Value::Int(m.Ordinal));
  o.set("role", json::Value::String(m.Role));
  o.set("content", json::Value::String(m.Content));
  o.set("timestamp", json::Value::String(m.Timestamp));
  setText(o, "timestamp_source", m.TimestampSource);
  setText(o, "model", m.Model);
  if (!m.ToolCalls.empty()) {
    json::Value list = json::Value::Array();
    for (const ToolCall& c : m.ToolCalls) list.push_back(ToJSON(c));
    o.set("tool_calls", std::move(list));
  }
  setInt(o, "input_tokens", m.InputTokens);
  setInt(o, "output_tokens", m.OutputTokens);
  setInt(o, "cache_creation_tokens", m.CacheCreationTokens);
  setInt(o, "cache_read_tokens", m.CacheReadTokens);
  return o;
}

json::Value ToJSON(const CursorUsageByModel& usage) {
  json::Value o = json::Value::Object();
  for (const auto& [model, u] : usage) {
    json::Value e = json::Value::OrderedObject();
    e.set("input_tokens", json::Value::Int(u.InputTokens));
    e.set("output_tokens", json::Value::Int(u.OutputTokens));
    e.set("count", json::Value::Int(u.Count));
    o.set(model, std::move(e));
  }
  return o;
}

// ---- Interruption ---------------------------------------------------------------------

bool isCursorInterruptionStatus(std::string_view status) {
  // Case-insensitive substring match after trimming, so " Canceled " and "aborted_by_user" both
  // count; a blank status never does.
  const std::string s = common::AsciiLower(common::TrimSpace(status));
  if (s.empty()) return false;
  return s.find("abort") != std::string::npos || s.find("cancel") != std::string::npos ||
         s.find("interrupt") != std::string::npos;
}

bool hasCursorInterruptionMessage(const std::vector<SessionMessage>& messages) {
  // Recognises the marker by role and tags after trimming, whether this file appended it or it
  // came in some other way.
  return std::any_of(messages.begin(), messages.end(), [](const SessionMessage& m) {
    const std::string_view c = common::TrimSpace(m.Content);
    return m.Role == "system" && c.starts_with("<turn_aborted>") &&
           c.find("</turn_aborted>") != std::string_view::npos;
  });
}

void appendCursorInterruptionMessage(std::vector<SessionMessage>& messages,
                                     const std::string& timestamp) {
  // Keeps the append from producing a second marker when one is already present.
  if (hasCursorInterruptionMessage(messages)) return;
  SessionMessage m;
  // The ordinal continues the 0-based sequence that buildConversation assigns.
  m.Ordinal = static_cast<int64_t>(messages.size());
  m.Role = "system";
  m.Content = std::string(kInterruptionContent);
  m.Timestamp = timestamp;
  messages.push_back(std::move(m));
}

// ---- Compaction summaries ------------------------------------------------------------------

std::string extractCompactionSummaryText(std::string_view blob) {
  // Content may be a string, returned as is, or an array of parts whose "text" parts are joined
  // without a separator. Parts of other types are skipped, a part that is not an object empties
  // the whole result, and unparsable or missing content gives "".
  auto v = json::Parse(blob);
  if (!v || !v->isObject()) return "";
  const json::Value* content = v->find("content");
  if (content == nullptr) return "";
  if (content->isString()) return content->str();
  if (!content->isArray()) return "";
  std::string out;
  for (const json::Value& item : content->items()) {
    if (!item.isObject()) return "";
    const json::Value* type = item.find("type");
    const json::Value* text = item.find("text");
    if (type == nullptr || !type->isString() || type->str() != "text") continue;
    if (text != nullptr && text->isString()) out += text->str();
  }
  return out;
}

Result<std::map<std::string, std::string>> loadCompactionSummaryBlobs(
    const DB& db, const std::vector<std::string>& hashes) {
  std::map<std::string, std::string> out;
  // Each hash takes one query; a hash that is not 64 lowercase hex, has no row, or has no summary
  // text is skipped, while a query failure fails the whole load.
  for (const std::string& hash : hashes) {
    if (!isHex64(hash)) continue;
    std::optional<std::string> blob;
    const std::string context = "querying compaction summary blob " + hash;
    Status st = db.each(
        "SELECT value FROM cursorDiskKV WHERE key = ?", {"agentKv:blob:" + hash},
        [&](const Row& row) -> Status {
          // Keeps only the first row that has a bytes value.
          if (auto v = row.bytes(0); v && !blob) blob = std::string(*v);
          return {};
        },
        context, context);
    if (!st) return fail(st.error());
    if (!blob) continue;
    std::string text = extractCompactionSummaryText(*blob);
    if (!text.starts_with(kSummaryPrefix)) continue;
    // Texts longer than 8000 keep the first and last 4000 code points joined by an ellipsis; with
    // 8001 code points one is dropped from the middle.
    if (common::CountChars(text) > 8000) {
      const std::size_t head = codePointOffset(text, 4000, false);
      const std::size_t tail = codePointOffset(text, 4000, true);
      text = text.substr(0, head) + "\u2026" + text.substr(tail);
    }
    out[hash] = std::move(text);
  }
  return out;
}

std::vector<std::string> orderedCompactionSummaries(
    std::string_view state, const std::map<std::string, std::string>& summaries) {
  // Returns summary texts in the order their hashes appear in the decoded state; a summary whose
  // hash does not appear is dropped, and an undecodable state gives none.
  if (state.empty() || summaries.empty()) return {};
  auto decoded = decodeCursorConversationState(state);
  if (!decoded) return {};
  std::vector<std::pair<std::size_t, const std::string*>> found;
  for (const auto& [hash, text] : summaries) {
    if (hash.size() != 64) continue;
    std::string bytes;
    bool ok = true;
    // Turns the 64 hex digits into 32 raw bytes so the decoded state can be searched for that byte
    // form.
    for (std::size_t i = 0; i < 64 && ok; i += 2) {
      auto hv = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = hv(hash[i]);
      const int lo = hv(hash[i + 1]);
      if (hi < 0 || lo < 0)
        ok = false;
      else
        bytes += static_cast<char>(hi * 16 + lo);
    }
    if (!ok) continue;
    const std::size_t at = decoded->find(bytes);
    if (at != std::string::npos) found.emplace_back(at, &text);
  }
  // A stable sort leaves summaries found at the same position in map order, which is ascending
  // hash.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(*f.second);
  return out;
}

// ---- Reconstruction ---------------------------------------------------------------------------

std::optional<SessionMessage> bubbleToMessage(const CursorBubble& b,
                                              std::string_view conversationModel) {
  SessionMessage m;
  const bool vendorTime = !common::TrimSpace(b.CreatedAt).empty();
  // Compaction bubbles return before text, model and tokens are read; buildConversation fills in
  // their content later.
  if (b.CapabilityType == 22) {
    m.Role = "compaction";
    m.Timestamp = b.CreatedAt;
    if (vendorTime) m.TimestampSource = "vendor";
    return m;
  }
  // Type 1 is the user and every other type is the assistant; a blank type-2 bubble passes this
  // check, while other types need text or tool data.
  if (b.Type == 1) {
    m.Role = "user";
  } else {
    m.Role = "assistant";
    if (b.Type != 2 && common::TrimSpace(b.Text).empty() && !b.ToolFormerData) return std::nullopt;
  }
  if (m.Role == "assistant") {
    std::string model(common::TrimSpace(b.ModelName));
    // "default" counts as no model: the fallback is the conversation model, then "unknown", so
    // every assistant message has a model.
    if (model == "default") model.clear();
    if (model.empty()) model = std::string(conversationModel);
    if (model.empty()) model = "unknown";
    m.Model = std::move(model);
  }
  if (b.ToolFormerData && !b.ToolFormerData->Name.empty()) {
    const CursorToolFormerData& t = *b.ToolFormerData;
    // Params are preferred and RawArgs is the fallback; input for the two edit tools is sanitised
    // before use.
    std::string input(common::TrimSpace(t.Params));
    if (input.empty()) input = std::string(common::TrimSpace(t.RawArgs));
    if (t.Name == "edit_file_v2") {
      input = sanitizeEditFileV2Input(input);
    } else if (t.Name == "apply_patch") {
      input = sanitizeApplyPatchInput(input);
    }
    ToolCall call;
    call.ToolName = t.Name;
    call.Category = common::NormalizeToolCategory(t.Name);
    call.InputJSON = std::move(input);
    // The rejection is applied before enrichment, so enrichToolCall sees the call's failure state.
    applyCursorRejection(call, t.Result);
    enrichToolCall(call);
    m.ToolCalls.push_back(std::move(call));
  }
  m.Content = std::string(common::TrimSpace(b.Text));
  // A message needs text or a tool call; a tool entry with an empty name adds no call here.
  if (m.Content.empty() && m.ToolCalls.empty()) return std::nullopt;
  m.Timestamp = b.CreatedAt;
  if (vendorTime) m.TimestampSource = "vendor";
  m.InputTokens = b.TokenCount.InputTokens;
  m.OutputTokens = b.TokenCount.OutputTokens;
  return m;
}

std::optional<ParsedConversation> buildConversation(
    const std::string& composerID, std::vector<CursorBubbleEntry> entries,
    const WorkspaceMap& names, const std::map<std::string, std::string>& summaries,
    const ComposerContext& composer) {
  if (entries.empty()) return std::nullopt;
  // Sorting comes before numbering and summary assignment, since summaries go to compaction
  // messages in this order.
  sortBubbleEntries(entries);
  const std::vector<std::string> ordered =
      orderedCompactionSummaries(composer.ConversationState, summaries);
  // RecordedAt comes from CreatedAt, else LastUpdatedAt, else 0.
  const int64_t t = composer.CreatedAt >= 1       ? composer.CreatedAt
                    : composer.LastUpdatedAt >= 1 ? composer.LastUpdatedAt
                                                  : 0;
  ParsedConversation conv;
  conv.ConversationID = composerID;
  conv.RecordedAt = formatEpochMs(t);
  conv.ModelName = std::string(common::TrimSpace(composer.ModelName));
  if (conv.ModelName == "default") conv.ModelName.clear();
  // The project hash comes from the workspace name when one is known, else from the composer id,
  // so unnamed conversations still get distinct hashes.
  if (auto it = names.find(composerID); it != names.end() && !it->second.empty()) {
    conv.ProjectName = it->second;
    conv.ProjectHash = anonymize::HashString(it->second);
  } else {
    conv.ProjectHash = anonymize::HashString(composerID);
  }
  std::size_t nextSummary = 0;
  for (const CursorBubbleEntry& e : entries) {
    auto m = bubbleToMessage(e.Data, conv.ModelName);
    if (!m) continue;
    // The k-th compaction message gets the k-th ordered summary; extra compaction messages keep
    // empty content, and extra summaries go unused.
    if (m->Role == "compaction" && nextSummary < ordered.size())
      m->Content = ordered[nextSummary++];
    // Ordinals count kept messages only, so dropped bubbles leave no gaps.
    m->Ordinal = static_cast<int64_t>(conv.Messages.size());
    if (m->Role == "assistant") {
      CursorModelUsage& u = conv.UsageByModel[m->Model.empty() ? "unknown" : m->Model];
      u.InputTokens += m->InputTokens;
      u.OutputTokens += m->OutputTokens;
      u.Count += 1;
    }
    conv.Messages.push_back(std::move(*m));
  }
  if (conv.Messages.empty()) return std::nullopt;
  conv.Title = extractTitle(conv.Messages);
  // Messages without a timestamp are ignored; earliest and latest are found by comparing the
  // timestamp strings.
  for (const SessionMessage& m : conv.Messages) {
    if (m.Timestamp.empty()) continue;
    if (conv.StartedAt.empty() || m.Timestamp < conv.StartedAt) conv.StartedAt = m.Timestamp;
    if (conv.EndedAt.empty() || m.Timestamp > conv.EndedAt) conv.EndedAt = m.Timestamp;
  }
  if (conv.StartedAt.empty()) conv.StartedAt = conv.RecordedAt;
  if (conv.EndedAt.empty()) conv.EndedAt = conv.RecordedAt;
  if (isCursorInterruptionStatus(composer.Status)) {
    // The marker is stamped with LastUpdatedAt and may move EndedAt later.
    appendCursorInterruptionMessage(conv.Messages, formatEpochMs(composer.LastUpdatedAt));
    const std::string& last = conv.Messages.back().Timestamp;
    if (!last.empty() && last > conv.EndedAt) conv.EndedAt = last;
  }
  // An assistant message directly followed by a turn_aborted system message, including the marker
  // just added, has all its tool calls marked interrupted.
  for (std::size_t j = 0; j + 1 < conv.Messages.size(); ++j) {
    const SessionMessage& next = conv.Messages[j + 1];
    if (conv.Messages[j].Role == "assistant" && next.Role == "system" &&
        next.Content.starts_with("<turn_aborted>")) {
      for (ToolCall& c : conv.Messages[j].ToolCalls) c.Interrupted = true;
    }
  }
  // Guarantees at least one usage entry, an empty "unknown" one.
  if (conv.UsageByModel.empty()) conv.UsageByModel["unknown"] = CursorModelUsage{};
  conv.MessageCount = static_cast<int64_t>(conv.Messages.size());
  return conv;
}

Result<std::optional<ParsedConversation>> QueryConversation(const std::string& dbPath,
                                                            const std::string& composerID,
                                                            const WorkspaceMap& names) {
  auto db = openDB(dbPath);
  if (!db) return fail(db.error());
  auto has = hasConversationTable(*db, dbPath);
  if (!has) return fail(has.error());
  // A database without the conversation table is not an error: it yields no conversation.
  if (!*has) return std::optional<ParsedConversation>();
  // One snapshot for the composer and its bubbles.
  auto txn = db->beginRead();
  if (!txn) return fail(txn.error());
  return queryConversation(*db, composerID, names);
}

Result<std::vector<ParsedConversation>> QueryConversationsSince(const std::string& dbPath,
                                                                int64_t since,
                                                                const WorkspaceMap& names) {
  auto db = openDB(dbPath);
  if (!db) return fail(db.error());
  auto has = hasConversationTable(*db, dbPath);
  if (!has) return fail(has.error());
  if (!*has) return std::vector<ParsedConversation>();
  auto txn = db->beginRead();
  if (!txn) return fail(txn.error());
  auto all = loadComposerData(*db);
  if (!all) return fail(all.error());
  ComposerMap kept;
  for (auto& [id, c] : *all) {
    const int64_t t = composerTime(c);
    // Since is in seconds and composer times in milliseconds: since = 5 keeps times of 5000 and
    // up. A since of 0 or less keeps every composer, and so does a composer time of 0.
    if (since <= 0 || t == 0 || t >= since * 1000) kept.emplace(id, std::move(c));
  }
  std::vector<ParsedConversation> out;
  if (kept.empty()) return out;
  auto bubbles = loadBubbleData(*db, kept);
  if (!bubbles) return fail(bubbles.error());
  auto summaries = loadCompactionSummaryBlobs(*db, conversationStateBlobHashesForComposers(kept));
  if (!summaries) return fail(summaries.error());
  for (const auto& [id, c] : kept) {
    auto it = bubbles->find(id);
    // Composers with no bubble rows give no conversation.
    if (it == bubbles->end()) continue;
    ComposerContext ctx{c.CreatedAt, c.LastUpdatedAt, c.Status, c.ModelName, c.ConversationState};
    if (auto conv = buildConversation(id, std::move(it->second), names, *summaries, ctx)) {
      out.push_back(std::move(*conv));
    }
  }
  return out;
}

namespace {

// Ends a bubble scan at the first bubble that gives a message.
constexpr Sentinel kFoundMessage{"found a bubble that gives a message"};

// Whether any bubble of the conversation gives a message. A bubble counts
// for the conversation named between its key's first two colons, as in
// loadBubbleData.
Result<bool> hasMessageBubble(const DB& db, const std::string& id) {
  // The callback stops the scan by returning the sentinel at the first message-giving bubble. A
  // scan that finishes means none was found, the sentinel means one was, and any other error is
  // passed on.
  Status st = eachKeyWithPrefix(
      db, "bubbleId:" + id + ":",
      [&](const Row& row) -> Status {
        auto key = row.bytes(0);
        auto value = row.bytes(1);
        if (!key || !value || extractConversationID(*key) != id) return {};
        auto bubble = decodeBubble(*value);
        // An empty conversation model is enough here, since only whether a message results
        // matters.
        if (bubble && bubbleToMessage(*bubble, "")) return fail(kFoundMessage);
        return {};
      },
      "querying bubbles for conversation " + id, "iterating conversation bubbles");
  if (st) return false;
  if (is(st.error(), kFoundMessage)) return true;
  return fail(st.error());
}

}  // namespace

Result<std::vector<ListedConversation>> ListConversations(const std::string& dbPath) {
  auto db = openDB(dbPath);
  if (!db) return fail(db.error());
  auto has = hasConversationTable(*db, dbPath);
  if (!has) return fail(has.error());
  if (!*has) return std::vector<ListedConversation>();
  auto txn = db->beginRead();
  if (!txn) return fail(txn.error());
  constexpr std::string_view kPrefix = "composerData:";
  std::vector<ListedConversation> out;
  // Runs one hasMessageBubble scan per composer inside the same read snapshot; undecodable
  // composers and composers with no message-giving bubble are left out.
  Status st = eachKeyWithPrefix(
      *db, kPrefix,
      [&](const Row& row) -> Status {
        auto key = row.bytes(0);
        auto value = row.bytes(1);
        if (!key || !value) return {};
        auto composer = decodeComposer(*value);
        if (!composer) return {};
        std::string id(key->substr(kPrefix.size()));
        auto found = hasMessageBubble(*db, id);
        if (!found) return fail(found.error());
        if (*found) out.push_back({std::move(id), composer->CreatedAt, composer->LastUpdatedAt});
        return {};
      },
      "querying composer data", "iterating composer rows");
  if (!st) return fail(st.error());
  return out;
}

std::optional<ParsedConversation> MergeConversations(
    const std::optional<ParsedConversation>& primary,
    const std::optional<ParsedConversation>& secondary) {
  // Primary wins field by field, and the secondary only fills what the primary leaves empty.
  if (!primary) return secondary;
  if (!secondary) return primary;
  ParsedConversation out = *primary;
  const ParsedConversation& s = *secondary;
  if (out.RecordedAt.empty()) out.RecordedAt = s.RecordedAt;
  if (out.ProjectHash.empty()) out.ProjectHash = s.ProjectHash;
  if (out.ProjectName.empty()) out.ProjectName = s.ProjectName;
  // Messages, their count and the title are taken together so the three stay consistent with each
  // other.
  if (out.Messages.empty() && !s.Messages.empty()) {
    out.Messages = s.Messages;
    out.MessageCount = s.MessageCount;
    out.Title = s.Title;
  }
  if (out.MessageCount == 0) out.MessageCount = s.MessageCount;
  if (out.Title.empty()) out.Title = s.Title;
  if (out.StartedAt.empty()) out.StartedAt = s.StartedAt;
  if (out.EndedAt.empty()) out.EndedAt = s.EndedAt;
  if (out.UsageByModel.empty()) out.UsageByModel = s.UsageByModel;
  return out;
}

}  // namespace wyrl::cursor
