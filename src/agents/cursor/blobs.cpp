#include "agents/cursor/blobs.hpp"

#include <algorithm>

#include "agents/cursor/sidecar.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/textmetrics.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/dirfilter/dirfilter.hpp"
#include "internal/logger/logger.hpp"
#include "internal/secretscan/secretscan.hpp"

namespace wyrl::cursor {

namespace {

constexpr std::size_t kMaxFailureChars = 200;

bool isBlobHash(std::string_view h) {
  if (h.size() != 64) return false;
  return std::all_of(h.begin(), h.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The value of `key` when it is a JSON string.
std::optional<std::string> stringMember(const std::vector<json::Member>& members,
                                        std::string_view key) {
  const json::Member* m = json::FindMember(members, key);
  if (m == nullptr || json::TypeOf(m->raw) != json::Type::String) return std::nullopt;
  auto s = json::DecodeString(m->raw);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// The first `n` code points of UTF-8 text (a broken sequence counts as one
// byte per code point).
std::string_view firstCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 1;
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
  }
  return s.substr(0, i);
}

std::vector<std::string> protoRefs(std::string_view bytes) {
  std::vector<std::string> refs;
  std::set<std::string> seen;
  appendProtoBlobHashes(refs, seen, bytes, 0);
  return refs;
}

std::optional<std::vector<json::Member>> jsonObjectMembers(std::string_view bytes) {
  const std::string_view trimmed = common::TrimSpace(bytes);
  if (!trimmed.starts_with('{')) return std::nullopt;
  auto members = json::ScanObject(trimmed);
  if (!members) return std::nullopt;
  return std::move(*members);
}

std::string agentKvProviderMessageID(const std::vector<json::Member>& members) {
  for (std::string_view key : {"id", "messageId", "providerMessageId"}) {
    auto s = stringMember(members, key);
    if (s && s->starts_with("msg_")) return *s;
  }
  return "";
}

// Whether a role's texts are the conversation's own words (a person's or
// the assistant's). System prompts (rules, instructions), tool messages
// (their output) and roles this program does not know leave as statistics.
bool isConversationRole(std::string_view role) { return role == "user" || role == "assistant"; }

json::Value textOf(std::string_view text, bool ownWords) {
  if (ownWords) return json::Value::String(redactContentText(text));
  const common::SizeStats s = common::TextSizeStats(text);
  json::Value v = json::Value::OrderedObject();
  v.set("num_chars", json::Value::Int(s.NumChars));
  v.set("num_lines", json::Value::Int(s.NumLines));
  v.set("num_words", json::Value::Int(s.NumWords));
  return v;
}

// One content item of a message: (redacted item, tool-call IDs it names).
std::pair<json::Value, std::vector<std::string>> redactAgentKvContentItem(
    const std::vector<json::Member>& item, bool ownWords) {
  const std::string type = stringMember(item, "type").value_or("");
  std::vector<std::string> ids;
  json::Value out = json::Value::Object();
  auto takeCallID = [&] {
    auto id = stringMember(item, "toolCallId");
    if (id && !id->empty()) {
      out.set("toolCallId", json::Value::String(*id));
      ids.push_back(std::move(*id));
    }
  };
  if (type == "text") {
    out.set("text", textOf(stringMember(item, "text").value_or(""), ownWords));
  } else if (type == "reasoning" || type == "redacted-reasoning") {
    out.set("present", json::Value::Bool(true));
  } else if (type == "tool-call") {
    out.set("toolName", json::Value::String(stringMember(item, "toolName").value_or("")));
    takeCallID();
    if (const json::Member* args = json::FindMember(item, "args")) {
      out.set("args", json::Value::RawOwned(stripBodyValue(args->raw)));
    }
  } else if (type == "tool-result") {
    takeCallID();
    if (const json::Member* result = json::FindMember(item, "result")) {
      out.set("failure", agentKvResultFailure(result->raw));
    }
  } else {
    // An item of a kind this program does not know (an image, a file):
    // every member goes through the record scrub, where every text that is
    // no short name becomes its statistics.
    json::Value obj = json::Value::Object();
    for (const json::Member& m : item) obj.set(m.key, json::Value::Raw(m.raw));
    if (auto scrubbed = scrubRecordMap(json::Encode(obj))) out = std::move(*scrubbed);
  }
  out.set("type", json::Value::String(type));
  return {std::move(out), std::move(ids)};
}

json::Value agentKvRecord(std::string_view hash, std::string_view encoding) {
  json::Value rec = json::Value::OrderedObject();
  rec.set("record_type", json::Value::String("agentkv"));
  rec.set("hash", json::Value::String(std::string(hash)));
  rec.set("encoding", json::Value::String(std::string(encoding)));
  return rec;
}

json::Value redactAgentKvMessage(std::string_view hash, const std::vector<json::Member>& members) {
  json::Value rec = agentKvRecord(hash, "json");
  if (auto role = stringMember(members, "role"); role && !role->empty()) {
    rec.set("role", json::Value::String(*role));
  }
  if (std::string id = agentKvProviderMessageID(members); !id.empty()) {
    rec.set("provider_message_id", json::Value::String(id));
  }
  const bool ownWords = isConversationRole(stringMember(members, "role").value_or(""));
  const json::Member* content = json::FindMember(members, "content");
  const std::string_view raw = content ? common::TrimSpace(content->raw) : std::string_view();
  json::Value items = json::Value::Array();
  json::Value callIDs = json::Value::Array();
  if (!raw.empty() && raw != "null") {
    if (json::TypeOf(raw) == json::Type::String) {
      auto text = json::DecodeString(raw);
      json::Value item = json::Value::Object();
      item.set("text", textOf(text ? *text : "", ownWords));
      item.set("type", json::Value::String("text"));
      items.push_back(std::move(item));
    } else if (json::TypeOf(raw) == json::Type::Array) {
      // A list whose elements are not all objects is not a content list.
      std::vector<std::vector<json::Member>> objects;
      if (auto elems = json::ScanArray(raw)) {
        for (std::string_view e : *elems) {
          if (json::TypeOf(e) != json::Type::Object) {
            objects.clear();
            break;
          }
          auto m = json::ScanObject(e);
          if (!m) {
            objects.clear();
            break;
          }
          objects.push_back(std::move(*m));
        }
      }
      for (const auto& obj : objects) {
        auto [item, ids] = redactAgentKvContentItem(obj, ownWords);
        items.push_back(std::move(item));
        for (auto& id : ids) callIDs.push_back(json::Value::String(std::move(id)));
      }
    }
  }
  if (callIDs.size() > 0) rec.set("tool_call_ids", std::move(callIDs));
  if (items.size() > 0) rec.set("content", std::move(items));
  return rec;
}

Status buildStream(const DB& db, const std::set<std::string>& shipped, int64_t installedAt,
                   bool before, const dirfilter::Filter& filter, const WorkspaceMap& paths,
                   AgentKvStream& out) {
  auto tx = db.beginRead();
  if (!tx) return fail(tx.error());
  auto all = loadComposerData(db);
  if (!all) return fail(all.error());
  const ComposerMap kept = filterComposersByInstallBoundary(*all, installedAt, before);
  AgentKvChildCache cache;

  auto rootsOf = [](const CursorComposer& c) {
    std::vector<std::string> roots;
    std::set<std::string> seen;
    appendConversationStateBlobHashes(roots, seen, c.ConversationState);
    return roots;
  };

  std::optional<std::set<std::string>> bounded;
  if (installedAt > 0) {
    bounded.emplace();
    for (const auto& [id, c] : kept) {
      if (Status st = expandAgentKvClosure(db, *bounded, rootsOf(c), cache); !st) return st;
    }
  }
  std::set<std::string> allowed, denied;
  if (filter.Enabled()) {
    for (const auto& [id, c] : kept) {
      const auto folder = paths.find(id);
      const bool allow = folder != paths.end() && filter.Allows(folder->second);
      if (Status st = expandAgentKvClosure(db, allow ? allowed : denied, rootsOf(c), cache); !st) {
        return st;
      }
    }
  }

  Status st = db.each(
      "SELECT key, value FROM cursorDiskKV WHERE key LIKE 'agentKv:blob:%'", {},
      [&](const Row& row) -> Status {
        auto key = row.bytes(0);
        if (!key) return {};
        std::string_view hash = *key;
        if (hash.starts_with(kAgentKvBlobPrefix)) hash.remove_prefix(kAgentKvBlobPrefix.size());
        const std::string h(hash);
        if (bounded && !bounded->contains(h)) return {};
        // A blob shared by an allowed and a denied conversation stays home.
        if (filter.Enabled() && (denied.contains(h) || !allowed.contains(h))) return {};
        if (shipped.contains(h)) return {};
        auto line = redactAgentKvBlob(h, row.bytes(1).value_or(std::string_view()));
        if (!line) return failWrap("encoding agentKv record", line.error());
        out.Bytes += *line;
        out.Bytes += '\n';
        out.Hashes.push_back(h);
        return {};
      },
      "querying agentKv blobs", "iterating agentKv rows");
  if (!st) return st;
  return {};
}

}  // namespace

bool agentKvBlobIsJSON(std::string_view bytes) { return jsonObjectMembers(bytes).has_value(); }

json::Value agentKvResultFailure(std::string_view rawResult) {
  if (json::TypeOf(common::TrimSpace(rawResult)) != json::Type::String) return json::Value::Null();
  auto s = json::DecodeString(common::TrimSpace(rawResult));
  if (!s) return json::Value::Null();
  const std::string_view text = common::TrimSpace(*s);
  if (!text.starts_with("Rejected:") && !text.starts_with("Error")) return json::Value::Null();
  const std::string scrubbed = secretscan::Scrub(text).Text;
  return json::Value::String(std::string(firstCodePoints(scrubbed, kMaxFailureChars)));
}

Result<std::string> redactAgentKvBlob(std::string_view hash, std::string_view bytes) {
  json::Value rec;
  if (auto members = jsonObjectMembers(bytes)) {
    if (json::FindMember(*members, "content") != nullptr) {
      rec = redactAgentKvMessage(hash, *members);
    } else {
      rec = agentKvRecord(hash, "json");
      if (auto scrubbed = scrubRecordMap(common::TrimSpace(bytes))) {
        rec.set("raw", std::move(*scrubbed));
      }
    }
  } else {
    rec = agentKvRecord(hash, "protobuf-opaque");
    if (!bytes.empty()) rec.set("size_bytes", json::Value::Int(static_cast<int64_t>(bytes.size())));
    std::vector<std::string> refs = protoRefs(bytes);
    std::sort(refs.begin(), refs.end());
    if (!refs.empty()) {
      json::Value list = json::Value::Array();
      for (auto& r : refs) list.push_back(json::Value::String(std::move(r)));
      rec.set("ref_hashes", std::move(list));
    }
  }
  // Raw spans kept from the blob are written as they came: compacting the
  // whole line gives every string the same HTML-safe escaping.
  return json::CompactRaw(json::Encode(rec));
}

Status expandAgentKvClosure(const DB& db, std::set<std::string>& result,
                            const std::vector<std::string>& roots, AgentKvChildCache& cache) {
  std::vector<std::string> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    std::string hash = std::move(stack.back());
    stack.pop_back();
    if (!isBlobHash(hash) || result.contains(hash)) continue;
    result.insert(hash);
    auto cached = cache.find(hash);
    if (cached == cache.end()) {
      std::vector<std::string> children;
      Status st = db.each(
          "SELECT value FROM cursorDiskKV WHERE key = ?", {std::string(kAgentKvBlobPrefix) + hash},
          [&](const Row& row) -> Status {
            const std::string_view value = row.bytes(0).value_or(std::string_view());
            children = agentKvBlobIsJSON(value) ? std::vector<std::string>{} : protoRefs(value);
            return {};
          },
          "fetching agentKv blob " + hash + " for filter closure",
          "fetching agentKv blob " + hash + " for filter closure");
      if (!st) return st;
      cached = cache.emplace(hash, std::move(children)).first;
    }
    for (const std::string& child : cached->second) stack.push_back(child);
  }
  return {};
}

Result<AgentKvStream> BuildAgentKvFile(const std::set<std::string>& shipped, int64_t installedAt,
                                       bool before, const types::Config& cfg) {
  const dirfilter::Filter filter =
      dirfilter::NewWithDeny(cfg.DirectoryAllowlist, cfg.DirectoryDenylist);
  WorkspaceMap paths;
  if (filter.Enabled()) paths = BuildWorkspaceMaps(cfg.CursorConfigDir).Paths;
  if (common::TrimSpace(cfg.CursorDBPath).empty()) return AgentKvStream{};
  auto db = openDB(cfg.CursorDBPath);
  if (!db) {
    logger::Debug("cursor agentKv stream: no readable store", "path", cfg.CursorDBPath, "err",
                  db.error());
    return AgentKvStream{};
  }
  // An older store without the key-value table has no blobs.
  auto has = hasConversationTable(*db, cfg.CursorDBPath);
  if (!has) return fail(has.error());
  if (!*has) return AgentKvStream{};
  AgentKvStream out;
  if (Status st = buildStream(*db, shipped, installedAt, before, filter, paths, out); !st) {
    return fail(st.error());
  }
  if (out.Hashes.empty()) return AgentKvStream{};
  return out;
}

std::string AgentKvFileHash(std::string_view bytes) {
  return crypto::Sha256Hex(bytes).substr(0, 16);
}

}  // namespace wyrl::cursor
