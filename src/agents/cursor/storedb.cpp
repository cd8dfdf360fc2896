/*
 * Reads one Cursor store.db into a parsed conversation. The path runs from the hex JSON meta row
 * to its latest root blob id, then to the root blob's protobuf list of message ids, then to each
 * message's JSON blob. Results from "tool" messages are gathered first and attached to the
 * matching tool calls. User and assistant messages then become session messages with timestamps
 * inferred from the creation time. The by-id lookup tries every copy under the chats directory,
 * and the workspace lookup reads only the meta row and the root.
 */
#include "agents/cursor/storedb.hpp"

#include <map>

#include "agents/cursor/conversation.hpp"
#include "agents/cursor/db.hpp"
#include "agents/cursor/enrich.hpp"
#include "agents/cursor/fsglob.hpp"
#include "agents/cursor/protowire.hpp"
#include "agents/cursor/transcripts.hpp"
#include "internal/anonymize/anonymize.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
#include "internal/logger/logger.hpp"
#include "internal/utf8/utf8.hpp"

namespace wyrl::cursor {
namespace {

// The limit counts code points, not bytes, so a multi-byte character is never split.
constexpr size_t kFailureReasonLimit = 200;

// Absent and null keys succeed and leave `out` as it was. Any value that is not a string fails,
// and callers then drop the whole content or message.
bool textMember(const std::vector<json::Member>& members, std::string_view key, std::string& out) {
  const json::Member* m = json::FindMember(members, key);
  if (m == nullptr || json::TypeOf(m->raw) == json::Type::Null) return true;
  auto s = json::DecodeString(m->raw);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// Only the first row for key '0' counts. A missing row gives a default StoreDBMeta, whose empty
// LatestRootBlobID makes the parser report no conversation rather than an error. A NULL value is
// passed on as empty text.
Result<StoreDBMeta> loadStoreDBMeta(const DB& db) {
  std::optional<std::string> text;
  auto st = db.each(
      "SELECT value FROM meta WHERE key = '0'", {},
      [&](const Row& row) -> Status {
        if (!text) text = std::string(row.bytes(0).value_or(""));
        return {};
      },
      "reading store.db meta", "reading store.db meta");
  if (!st) return fail(st.error());
  if (!text) return StoreDBMeta{};
  return decodeStoreDBMeta(*text);
}

// The blob's bytes; nullopt when there is no such blob (or its data is NULL).
Result<std::optional<std::string>> fetchStoreDBBlob(const DB& db, const std::string& id) {
  // Only the first matching row is kept. A query error is returned as an error, while a missing
  // row or NULL data gives nullopt.
  std::optional<std::string> data;
  const std::string context = "fetching store.db blob " + id;
  auto st = db.each(
      "SELECT data FROM blobs WHERE id = ?", {id},
      [&](const Row& row) -> Status {
        if (!data) {
          if (auto b = row.bytes(0)) data = std::string(*b);
        }
        return {};
      },
      context, context);
  if (!st) return fail(st.error());
  return data;
}

// Args and Result are views into the raw content string that was decoded, so they are valid only
// while that string lives.
struct StoreDBItem {
  std::string Type, Text, ToolCallID, ToolName;
  std::string_view Args, Result;  // raw JSON, "" when absent
};

// The text and items of a message's content: a string gives text, a list
// gives items; anything else (or an item that does not decode) gives
// nothing.
std::pair<std::string, std::vector<StoreDBItem>> storeDBContent(std::string_view raw) {
  // For example, `"hi"` gives text "hi" and no items, while `[{"type":"text","text":"a"}]` gives
  // empty text and one item.
  std::string_view t = common::TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  switch (json::TypeOf(t)) {
    case json::Type::String: {
      auto s = json::DecodeString(t);
      if (!s) return {};
      return {std::move(*s), {}};
    }
    case json::Type::Array: {
      auto elems = json::ScanArray(t);
      if (!elems) return {};
      std::vector<StoreDBItem> items;
      for (auto e : *elems) {
        auto fields = json::ScanObject(e);
        // One element that is not an object, or that has a non-string field, discards the entire
        // list rather than just that item.
        if (!fields) return {};
        StoreDBItem item;
        if (!textMember(*fields, "type", item.Type) || !textMember(*fields, "text", item.Text) ||
            !textMember(*fields, "toolCallId", item.ToolCallID) ||
            !textMember(*fields, "toolName", item.ToolName)) {
          return {};
        }
        if (const json::Member* a = json::FindMember(*fields, "args")) item.Args = a->raw;
        if (const json::Member* r = json::FindMember(*fields, "result")) item.Result = r->raw;
        items.push_back(std::move(item));
      }
      return {std::string(), std::move(items)};
    }
    default:
      return {};
  }
}

struct StoreDBMessage {
  std::string Role;
  std::string Content;  // raw JSON
};

// A blob that is not an object, or whose role is not a string, is dropped. The content stays raw
// JSON and is decoded later by storeDBContent.
std::optional<StoreDBMessage> decodeStoreDBMessage(std::string_view blob) {
  auto members = json::ScanObject(blob);
  if (!members) return std::nullopt;
  StoreDBMessage m;
  if (!textMember(*members, "role", m.Role)) return std::nullopt;
  if (const json::Member* c = json::FindMember(*members, "content"))
    m.Content = std::string(c->raw);
  return m;
}

// Maps tool-call ids to result text. Only "tool-result" items in "tool" messages with a non-empty
// id and a JSON-string result count. When an id repeats, the later result overwrites the earlier
// one.
std::map<std::string, std::string> collectStoreDBToolResults(
    const std::vector<StoreDBMessage>& messages) {
  std::map<std::string, std::string> results;
  for (const auto& m : messages) {
    if (common::TrimSpace(m.Role) != "tool") continue;
    for (const auto& item : storeDBContent(m.Content).second) {
      if (item.Type != "tool-result") continue;
      const std::string id(common::TrimSpace(item.ToolCallID));
      if (id.empty() || item.Result.empty() || json::TypeOf(item.Result) != json::Type::String)
        continue;
      if (auto s = json::DecodeString(item.Result)) results[id] = std::move(*s);
    }
  }
  return results;
}

// The first `limit` code points of `text`, and whether it was longer.
std::pair<std::string, bool> cutCodePoints(std::string_view text, size_t limit) {
  size_t pos = 0;
  for (size_t n = 0; n < limit; ++n) {
    if (pos >= text.size()) return {std::string(text), false};
    size_t width = 1;
    (void)utf8::DecodeAt(text, pos, width);
    pos += width;
  }
  if (pos >= text.size()) return {std::string(text), false};
  return {std::string(text.substr(0, pos)), true};
}

// Only a trimmed result that starts with "Rejected:" marks the call as failed; any other result
// leaves the call unchanged. The reason keeps that prefix and is cut to 200 code points.
void applyStoreDBToolResult(ToolCall& call, std::string_view result) {
  std::string_view r = common::TrimSpace(result);
  if (!r.starts_with("Rejected:")) return;
  call.Success = false;
  auto [reason, cut] = cutCodePoints(r, kFailureReasonLimit);
  call.FailureReason = std::move(reason);
  call.FailureReasonTrimmed = cut;
}

ToolCall storeDBToolCall(const std::map<std::string, std::string>& results,
                         const StoreDBItem& item) {
  ToolCall call;
  call.ToolName = std::string(common::TrimSpace(item.ToolName));
  if (call.ToolName.empty()) call.ToolName = "unknown";
  std::string input(common::TrimSpace(item.Args));
  if (input == "null") input.clear();
  call.Category = common::NormalizeToolCategory(call.ToolName);
  call.ToolUseID = std::string(common::TrimSpace(item.ToolCallID));
  setToolInput(call, std::move(input));
  if (auto it = results.find(call.ToolUseID); it != results.end())
    applyStoreDBToolResult(call, it->second);
  return call;
}

// Keeps only user and assistant messages. Text is taken from string content and "text" items and
// joined with blank lines; user text first loses its <user_query> wrapper. "tool-call" items
// become tool calls and all other item types are ignored. A message with neither text nor calls is
// dropped, and only assistant messages get the model.
std::optional<SessionMessage> storeDBMessageToSessionMessage(
    const StoreDBMessage& m, const std::string& model,
    const std::map<std::string, std::string>& results) {
  const std::string role(common::TrimSpace(m.Role));
  if (role != "user" && role != "assistant") return std::nullopt;
  auto norm = [&](std::string_view text) {
    return role == "user" ? normalizeTranscriptUserText(text)
                          : std::string(common::TrimSpace(text));
  };
  auto [text, items] = storeDBContent(m.Content);
  std::string content = norm(text);
  SessionMessage msg;
  for (const auto& item : items) {
    if (item.Type == "text") {
      std::string t = norm(item.Text);
      if (t.empty()) continue;
      if (!content.empty()) content += "\n\n";
      content += t;
    } else if (item.Type == "tool-call") {
      msg.ToolCalls.push_back(storeDBToolCall(results, item));
    }
  }
  if (content.empty() && msg.ToolCalls.empty()) return std::nullopt;
  msg.Role = role;
  msg.Content = std::move(content);
  if (role == "assistant") msg.Model = model;
  return msg;
}

Result<std::optional<ParsedConversation>> parseStoreDBConversation(const DB& db) {
  auto meta = loadStoreDBMeta(db);
  if (!meta) return fail(meta.error());
  // A store with no root id yet holds no conversation, which is not an error.
  if (meta->LatestRootBlobID.empty()) return std::nullopt;
  auto root = fetchStoreDBBlob(db, meta->LatestRootBlobID);
  if (!root) return fail(root.error());
  if (!*root) return std::nullopt;
  const StoreDBRoot parsed = parseStoreDBRoot(**root);

  std::vector<StoreDBMessage> decoded;
  for (const auto& id : parsed.MessageIDs) {
    auto blob = fetchStoreDBBlob(db, id);
    if (!blob) return fail(blob.error());
    // A listed blob that is missing is skipped, but a failed fetch aborts the whole parse.
    if (!*blob) continue;
    if (auto m = decodeStoreDBMessage(**blob)) decoded.push_back(std::move(*m));
  }
  // Results are gathered over every message before any conversion, so a result stored after its
  // call still applies.
  const auto results = collectStoreDBToolResults(decoded);
  // CreatedAt is in milliseconds, and base is whole seconds. For example, CreatedAt 5000 gives
  // base 5, and the third kept message (ordinal 2) is stamped 7 seconds.
  const int64_t base = meta->CreatedAt > 0 ? meta->CreatedAt / 1000 : 0;
  std::string model(common::TrimSpace(meta->LastUsedModel));
  // The "default" model counts as no model, so usage is filed under "unknown" and assistant
  // messages carry no model.
  if (model == "default") model.clear();

  std::vector<SessionMessage> messages;
  for (const auto& m : decoded) {
    auto msg = storeDBMessageToSessionMessage(m, model, results);
    if (!msg) continue;
    // The ordinal counts only kept messages, so dropped blobs leave no gaps.
    msg->Ordinal = static_cast<int64_t>(messages.size());
    if (meta->CreatedAt > 0) {
      msg->Timestamp = common::FormatUTC(base + msg->Ordinal, "%Y-%m-%dT%H:%M:%SZ");
      msg->TimestampSource = "inferred_session_ordinal";
    }
    messages.push_back(std::move(*msg));
  }
  if (messages.empty()) return std::nullopt;

  ParsedConversation conv;
  conv.ConversationID = meta->AgentID;
  conv.RecordedAt = formatEpochMs(meta->CreatedAt);
  conv.ModelName = model;
  conv.ProjectName = workspaceProjectName(parsed.WorkspaceURI);
  // Without a workspace project name, the agent id is hashed instead, so the hash is still filled.
  conv.ProjectHash =
      anonymize::HashString(conv.ProjectName.empty() ? meta->AgentID : conv.ProjectName);
  conv.UsageByModel[model.empty() ? "unknown" : model] = CursorModelUsage{};
  conv.MessageCount = static_cast<int64_t>(messages.size());
  const std::string name(common::TrimSpace(meta->Name));
  // The store's own name wins over a title taken from the messages.
  conv.Title = name.empty() ? extractTitle(messages) : name;
  conv.Messages = std::move(messages);
  // Start and end are both the creation time, because the store holds no per-message times.
  conv.StartedAt = conv.RecordedAt;
  conv.EndedAt = conv.RecordedAt;
  return conv;
}

}  // namespace

// Walks protobuf tag/value pairs: tag >> 3 is the field and tag & 7 the wire type. Varints (0) and
// fixed 8-byte (1) or 4-byte (5) values are skipped. Length-delimited values (2) are read, and any
// other wire type ends the walk. For example, tag byte 0x0A is field 1, wire type 2.
StoreDBRoot parseStoreDBRoot(std::string_view data) {
  StoreDBRoot root;
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t tag = 0;
    if (!ReadVarint(data, pos, tag)) break;
    const uint64_t field = tag >> 3;
    const auto wire = static_cast<int>(tag & 7);
    if (wire == 0) {
      uint64_t skip = 0;
      if (!ReadVarint(data, pos, skip)) break;
    } else if (wire == 1 || wire == 5) {
      const size_t n = wire == 1 ? 8 : 4;
      // The bounds are compared as size - pos, which cannot underflow because pos never passes
      // size.
      if (data.size() - pos < n) break;
      pos += n;
    } else if (wire == 2) {
      uint64_t len = 0;
      // The length is checked against the bytes left before it is cast, so an oversized length
      // ends the walk instead of wrapping.
      if (!ReadVarint(data, pos, len) || len > data.size() - pos) break;
      const std::string_view value = data.substr(pos, static_cast<size_t>(len));
      // Field-1 values that are not exactly 32 bytes are skipped without ending the walk.
      if (field == 1 && len == 32) root.MessageIDs.push_back(crypto::Hex(value));
      if (field == 9 && root.WorkspaceURI.empty()) root.WorkspaceURI = std::string(value);
      pos += static_cast<size_t>(len);
    } else {
      break;
    }
  }
  return root;
}

Result<StoreDBMeta> decodeStoreDBMeta(std::string_view hexText) {
  std::string_view hex = common::TrimSpace(hexText);
  // An odd length is rejected before any pair is decoded.
  if (hex.size() % 2 != 0) {
    return failWrap("hex-decoding store.db meta", Error("encoding/hex: odd length hex string"));
  }
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names whichever of the two characters is not a hex digit, the high one first.
      const char bad = hi < 0 ? hex[i] : hex[i + 1];
      return failWrap("hex-decoding store.db meta",
                      Error("encoding/hex: invalid byte: " + common::Quote(std::string(1, bad))));
    }
    // Each pair gives hi*16 + lo; for example, 'A' and 'f' give 10*16 + 15 = 175.
    bytes += static_cast<char>(hi * 16 + lo);
  }
  auto doc = json::Parse(bytes);
  if (!doc) return failWrap("decoding store.db meta json", doc.error());
  StoreDBMeta meta;
  json::RecordDecoder d(*doc, "storeDBMeta");
  d.field("agentId", meta.AgentID)
      .field("latestRootBlobId", meta.LatestRootBlobID)
      .field("name", meta.Name)
      .field("lastUsedModel", meta.LastUsedModel)
      .field("createdAt", meta.CreatedAt);
  if (auto st = d.status(); !st) return failWrap("decoding store.db meta json", st.error());
  return meta;
}

Result<std::optional<ParsedConversation>> QueryStoreDBConversation(const std::string& path) {
  auto db = openDB(path);
  if (!db) return fail(db.error());
  // One snapshot: an agent writing meanwhile never gives a root that lists
  // blobs this read cannot see.
  auto tx = db->beginRead();
  if (!tx) return fail(tx.error());
  // `tx` stays alive until this returns, so the whole parse runs inside that one read.
  return parseStoreDBConversation(*db);
}

Result<std::optional<ParsedConversation>> QueryStoreDBConversationByID(const std::string& chatsDir,
                                                                       const std::string& id) {
  // A blank directory or id gives no conversation, not an error.
  if (common::TrimSpace(chatsDir).empty() || common::TrimSpace(id).empty()) return std::nullopt;
  if (!plainPathElement(id)) return std::nullopt;
  std::optional<Error> first;
  // Matches chatsDir/<any>/<id>/store.db. A copy that parses but holds no conversation is passed
  // over without a warning.
  for (const auto& path : matchPaths(chatsDir, {kAnyName, id, "store.db"})) {
    auto conv = QueryStoreDBConversation(path);
    if (!conv) {
      logger::Warn("cursor store.db copy parse failed; trying other copies", "path", path, "err",
                   conv.error());
      if (!first) first = wrap("parsing store.db copy " + path, conv.error());
      continue;
    }
    if (*conv) return conv;
  }
  // Parse errors surface only when no copy yielded a conversation, and then only the first one.
  if (first) return fail(*first);
  return std::nullopt;
}

// Follows the same meta-to-root path as the parse but stops at the root's workspace URI. A store
// without a root gives "" and no error.
Result<std::string> storeDBWorkspacePath(const std::string& path) {
  auto db = openDB(path);
  if (!db) return fail(db.error());
  auto tx = db->beginRead();
  if (!tx) return fail(tx.error());
  auto meta = loadStoreDBMeta(*db);
  if (!meta) return fail(meta.error());
  if (meta->LatestRootBlobID.empty()) return std::string();
  auto root = fetchStoreDBBlob(*db, meta->LatestRootBlobID);
  if (!root) return fail(root.error());
  if (!*root) return std::string();
  return workspacePathFromURI(parseStoreDBRoot(**root).WorkspaceURI);
}

}  // namespace wyrl::cursor
