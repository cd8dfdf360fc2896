/*
 * Reads Cursor's SQLite stores without writing to them and turns their rows into typed composer
 * and bubble records. DB owns one connection, and each() prepares a statement, binds text
 * parameters and passes every row to a callback until the rows run out or the callback fails. The
 * loaders pair each bubble row with its composer, so the composer's header list gives the bubble
 * its position, and sortBubbleEntries then orders bubbles by that position. Workspace helpers map
 * composer IDs to project names and paths, using each workspace directory's workspace.json and
 * state.vscdb. The conversation-state helpers base64-decode a composer's state, walk it as
 * protobuf wire data and collect every 32-byte field as a hex hash.
 */
#include "agents/cursor/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "agents/cursor/protowire.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/json/decode.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::cursor {

namespace {

// Composer rows in cursorDiskKV are keyed by this prefix followed by the composer ID; the loaders
// strip it to get the ID.
constexpr std::string_view kComposerPrefix = "composerData:";

// sqlite3_open_v2 leaves the handle null only when it cannot allocate one, so null maps to "out of
// memory"; otherwise the connection's last error message is used.
Error sqliteError(sqlite3* db) {
  return Error(db == nullptr ? std::string("out of memory") : std::string(sqlite3_errmsg(db)));
}

// Deleter for the unique_ptr in each(), so the prepared statement is finalized on every return
// path, including the early returns from a bind failure or a callback failure.
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// A raw member read as text: a JSON string decoded, an object or list as
// its compact JSON text, null as "". Any other kind fails.
bool textOrObject(const json::Value* v, std::string& out) {
  // Absent or null succeeds and leaves out as the caller set it, usually empty.
  if (v == nullptr || v->isNull()) return true;
  if (v->isString()) {
    auto s = v->asString();
    if (!s) return false;
    out = std::move(*s);
    return true;
  }
  if (v->isObject() || v->isArray()) {
    // A raw value still holds its source text, so it is compacted rather than re-encoded; a value
    // built in memory is encoded instead.
    if (v->isRaw()) {
      auto c = json::CompactRaw(v->rawText());
      if (!c) return false;
      out = std::move(*c);
    } else {
      out = json::Encode(*v);
    }
    return true;
  }
  return false;
}

}  // namespace

// ---- Row, DB ------------------------------------------------------------------

std::optional<std::string_view> Row::bytes(int column) const {
  // NULL becomes nullopt so callers can tell a missing column from an empty one; a zero-length
  // value gives an empty view. The view points into the statement's memory and is valid only until
  // the next step.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const void* p = sqlite3_column_blob(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return std::string_view();
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

// The moved-from object keeps a null handle, so its destructor closes nothing.
DB::DB(DB&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

DB& DB::operator=(DB&& other) noexcept {
  if (this != &other) {
    // Closes the connection this object already held before taking over the other one, so that
    // connection is not leaked.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

DB::~DB() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// A callback failure is returned unchanged. Prepare and bind failures are wrapped with
// queryContext, and step failures with iterateContext. Rows arrive one at a time on the same
// statement.
Status DB::each(std::string_view sql, const std::vector<std::string>& params, const RowFn& fn,
                std::string_view queryContext, std::string_view iterateContext) const {
  if (db_ == nullptr) return failWrap(queryContext, Error("database is not open"));
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    // sqlite3_finalize accepts a null statement, so this runs whether or not prepare produced one.
    sqlite3_finalize(raw);
    return failWrap(queryContext, sqliteError(db_));
  }
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite copy the text at bind
    // time.
    if (sqlite3_bind_text(raw, static_cast<int>(i + 1), params[i].data(),
                          static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      return failWrap(queryContext, sqliteError(db_));
    }
  }
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return failWrap(iterateContext, sqliteError(db_));
    // Row wraps the live statement, so the callback must copy anything it keeps past its own
    // return.
    if (Status st = fn(Row(raw)); !st) return st;
  }
}

// With a null column name, sqlite3_table_column_metadata only checks that the table exists.
// SQLITE_ERROR means it does not exist; any other code is a real failure and is reported.
Result<bool> DB::hasTable(const char* name) const {
  if (db_ == nullptr) return fail("database is not open");
  const int rc = sqlite3_table_column_metadata(db_, "main", name, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  if (rc == SQLITE_ERROR) return false;
  return fail(sqliteError(db_));
}

DB::ReadTransaction::~ReadTransaction() {
  // A read transaction has nothing to keep: ending it only drops the lock.
  if (db_ != nullptr) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

// A plain BEGIN is deferred. The shared lock is taken at the first read, and all reads until the
// ReadTransaction is destroyed see one snapshot.
Result<DB::ReadTransaction> DB::beginRead() const {
  if (db_ == nullptr) return fail("database is not open");
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failWrap("beginning read transaction", sqliteError(db_));
  }
  return ReadTransaction(db_);
}

Result<DB> openReadOnly(const std::string& path) {
  sqlite3* db = nullptr;
  // Read-only and no URI parsing: the editor's files are never written, and
  // a path is only ever a path. "immutable" is not used: it would read the
  // main file without the write-ahead log the editor may have left.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqliteError(db);
    sqlite3_close_v2(db);
    return fail(err);
  }
  // When the editor holds a lock, calls wait up to kBusyTimeoutMs instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Closing the last connection must never checkpoint into the editor's
  // database (a read-only one cannot, but say so anyway).
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return DB(db);
}

Result<DB> openDB(const std::string& path) {
  struct stat st {};
  // Checking the file first means a missing file reports the stat errno under "cursor db not
  // found", rather than SQLite's open error.
  if (::stat(path.c_str(), &st) != 0) {
    return failWrap("cursor db not found", platform::ErrnoError("stat", path));
  }
  auto db = openReadOnly(path);
  if (!db) return failWrap("opening sqlite db", db.error());
  return db;
}

// Escapes LIKE wildcards with a backslash and appends "%"; for example, "a_b" becomes "a\_b%".
// SQLite's LIKE only honours the backslash when the query says ESCAPE '\'.
std::string likePrefixPattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 4);
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Builds the smallest string above every string that starts with prefix: trailing 0xFF bytes are
// dropped, then the last byte is incremented. For example, "bubbleId:x:" becomes "bubbleId:x;". An
// empty prefix, or one made only of 0xFF bytes, yields "".
std::string prefixUpperBound(std::string_view prefix) {
  std::string out(prefix);
  while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
  if (!out.empty()) out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
  return out;
}

Status eachKeyWithPrefix(const DB& db, std::string_view prefix, const RowFn& fn,
                         std::string_view queryContext, std::string_view iterateContext) {
  // A key range can use the key index, where a LIKE pattern would scan the whole table.
  const std::string upper = prefixUpperBound(prefix);
  // Text keys compare as bytes (the index's BINARY collation), so the range
  // holds exactly the text keys that begin with the prefix (LIKE matches
  // text keys only). The case-sensitive check stays as a guard.
  const RowFn own = [&](const Row& row) -> Status {
    auto key = row.bytes(0);
    // Rows whose key is NULL or lies outside the prefix are skipped without stopping the scan.
    if (!key || !key->starts_with(prefix)) return {};
    return fn(row);
  };
  if (upper.empty()) {
    // No text is above every text with the prefix: the bound is the empty
    // blob, which orders after every text (LIKE never matches a blob key).
    return db.each("SELECT key, value FROM cursorDiskKV WHERE key >= ? AND key < x'' ORDER BY key",
                   {std::string(prefix)}, own, queryContext, iterateContext);
  }
  return db.each("SELECT key, value FROM cursorDiskKV WHERE key >= ? AND key < ? ORDER BY key",
                 {std::string(prefix), upper}, own, queryContext, iterateContext);
}

// ---- Decoding -------------------------------------------------------------------

std::optional<CursorComposer> decodeComposer(std::string_view value) {
  // Validating first means Raw only ever wraps well-formed JSON text.
  if (!json::Validate(value)) return std::nullopt;
  const json::Value raw = json::Value::Raw(value);
  if (!raw.isObject()) return std::nullopt;
  CursorComposer c;
  json::RecordDecoder d(raw, "cursorComposerJSON");
  // A member of the wrong JSON kind fails the decoder's status, which rejects the whole composer
  // rather than just that field.
  d.field("createdAt", c.CreatedAt)
      .field("lastUpdatedAt", c.LastUpdatedAt)
      .field("status", c.Status)
      .field("conversationState", c.ConversationState)
      .nested("modelConfig", "cursorModelConfigJSON",
              [&](json::RecordDecoder& m) { m.field("modelName", c.ModelName); });
  if (!d.status()) return std::nullopt;
  // HasHeaders is set for any array, even an empty one. A non-array or a malformed entry rejects
  // the composer.
  if (const json::Value* headers = d.get("fullConversationHeadersOnly"); headers != nullptr) {
    if (!headers->isNull()) {
      if (!headers->isArray()) return std::nullopt;
      // ScanArray needs text, so a value built in memory is encoded first.
      auto items = json::ScanArray(headers->isRaw() ? headers->rawText() : json::Encode(*headers));
      if (!items) return std::nullopt;
      c.HasHeaders = true;
      for (std::string_view item : *items) {
        const json::Value iv = json::Value::Raw(item);
        CursorConversationHeader h;
        if (!iv.isNull()) {
          if (!iv.isObject()) return std::nullopt;
          json::RecordDecoder hd(iv, "cursorConversationHeader");
          hd.field("bubbleId", h.BubbleID);
          if (!hd.status()) return std::nullopt;
        }
        // Null entries are kept as headers with an empty BubbleID, so list positions still match
        // the indices that parseBubbleRow uses as sort order.
        c.FullConversationHeadersOnly.push_back(std::move(h));
      }
    }
  }
  return c;
}

std::optional<CursorBubble> decodeBubble(std::string_view value) {
  if (!json::Validate(value)) return std::nullopt;
  const json::Value raw = json::Value::Raw(value);
  if (!raw.isObject()) return std::nullopt;
  CursorBubble b;
  json::RecordDecoder d(raw, "cursorBubbleJSON");
  d.field("bubbleId", b.BubbleID)
      .field("serverBubbleId", b.ServerBubbleID)
      .field("type", b.Type)
      .field("text", b.Text)
      .field("createdAt", b.CreatedAt)
      .field("capabilityType", b.CapabilityType)
      .nested("tokenCount", "cursorTokenCountJSON",
              [&](json::RecordDecoder& t) {
                t.field("inputTokens", b.TokenCount.InputTokens)
                    .field("outputTokens", b.TokenCount.OutputTokens);
              })
      .nested("modelInfo", "cursorModelConfigJSON",
              [&](json::RecordDecoder& m) { m.field("modelName", b.ModelName); });
  if (!d.status()) return std::nullopt;
  // toolFormerData is optional. If it is present but malformed, or any of its three text members
  // is of another kind, the whole bubble is dropped.
  if (const json::Value* tf = d.get("toolFormerData"); tf != nullptr && !tf->isNull()) {
    if (!tf->isObject()) return std::nullopt;
    json::RecordDecoder td(*tf, "cursorToolFormerData");
    CursorToolFormerData data;
    td.field("name", data.Name);
    if (!td.status()) return std::nullopt;
    // Cursor writes these as JSON text in a string, or (some versions) as
    // the object itself.
    if (!textOrObject(td.get("rawArgs"), data.RawArgs) ||
        !textOrObject(td.get("params"), data.Params) ||
        !textOrObject(td.get("result"), data.Result)) {
      return std::nullopt;
    }
    b.ToolFormerData = std::move(data);
  }
  return b;
}

// Uses creation time, falling back to last update, then 0. For example, CreatedAt 0 with
// LastUpdatedAt 5000 gives 5000.
int64_t composerTime(const CursorComposer& c) {
  if (c.CreatedAt > 0) return c.CreatedAt;
  if (c.LastUpdatedAt > 0) return c.LastUpdatedAt;
  return 0;
}

// The later of the two times, never below 0. For example, CreatedAt 100 with LastUpdatedAt 50
// gives 100, and two negative values give 0.
int64_t composerLastUpdate(const CursorComposer& c) {
  return std::max<int64_t>({c.CreatedAt, c.LastUpdatedAt, 0});
}

// ---- Loaders ----------------------------------------------------------------------

Result<ComposerMap> loadComposerData(const DB& db) {
  // SQLite's LIKE ignores ASCII case by default, so a key such as "ComposerData:x" also matches.
  // starts_with then fails and the whole key becomes the ID. Undecodable rows are skipped, and a
  // later row with the same ID replaces an earlier one.
  ComposerMap out;
  Status st = db.each(
      "SELECT key, value FROM cursorDiskKV WHERE key LIKE 'composerData:%'", {},
      [&](const Row& row) -> Status {
        auto key = row.bytes(0);
        auto value = row.bytes(1);
        // A row without a key or value holds nothing to read.
        if (!key || !value) return {};
        auto composer = decodeComposer(*value);
        if (!composer) return {};
        std::string id(*key);
        if (key->starts_with(kComposerPrefix))
          id = std::string(key->substr(kComposerPrefix.size()));
        out[id] = std::move(*composer);
        return {};
      },
      "querying composer data", "iterating composer rows");
  if (!st) return fail(st.error());
  return out;
}

Result<CursorComposer> loadComposer(const DB& db, const std::string& composerID) {
  CursorComposer out;
  bool seen = false;
  // The same text serves as both the query context and the iteration context.
  const std::string context = "querying composer " + composerID;
  Status st = db.each(
      "SELECT value FROM cursorDiskKV WHERE key = ?", {std::string(kComposerPrefix) + composerID},
      [&](const Row& row) -> Status {
        auto value = row.bytes(0);
        // Only the first row with a value is used. An undecodable value, or no row at all, returns
        // a default composer rather than an error, so its bubbles get no header positions.
        if (seen || !value) return {};
        seen = true;
        if (auto c = decodeComposer(*value)) out = std::move(*c);
        return {};
      },
      context, context);
  if (!st) return fail(st.error());
  return out;
}

// "bubbleId:conv:b1" gives "conv". The key needs two colons and a first segment of exactly
// "bubbleId"; anything else gives "".
std::string extractConversationID(std::string_view key) {
  const std::size_t a = key.find(':');
  if (a == std::string_view::npos) return "";
  const std::size_t b = key.find(':', a + 1);
  if (b == std::string_view::npos) return "";
  if (key.substr(0, a) != "bubbleId") return "";
  return std::string(key.substr(a + 1, b - a - 1));
}

// Everything after the second colon, including any further colons: "bubbleId:c:b:x" gives "b:x".
// The first segment is not checked.
std::string bubbleIDFromKey(std::string_view key) {
  const std::size_t a = key.find(':');
  if (a == std::string_view::npos) return "";
  const std::size_t b = key.find(':', a + 1);
  if (b == std::string_view::npos) return "";
  return std::string(key.substr(b + 1));
}

// The bubble's index in the composer's header list becomes its SortOrder; the first matching
// header wins. A bubble missing from the list keeps the entry's default SortOrder.
std::optional<CursorBubbleEntry> parseBubbleRow(std::string_view key, std::string_view value,
                                                const CursorComposer& composer) {
  auto bubble = decodeBubble(value);
  if (!bubble) return std::nullopt;
  CursorBubbleEntry e;
  e.Key = std::string(key);
  const auto& headers = composer.FullConversationHeadersOnly;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].BubbleID == bubble->BubbleID) {
      e.SortOrder = static_cast<int64_t>(i);
      break;
    }
  }
  e.Data = std::move(*bubble);
  return e;
}

// Orders by SortOrder, then by key bytes. The sort is stable, so entries equal on both keep their
// load order.
void sortBubbleEntries(std::vector<CursorBubbleEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CursorBubbleEntry& a, const CursorBubbleEntry& b) {
                     if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
                     return a.Key < b.Key;
                   });
}

// Groups decodable bubbles by conversation ID, skipping bubbles whose composer is not in
// composers. Each group stays in scan order; nothing is sorted here.
Result<std::map<std::string, std::vector<CursorBubbleEntry>>> loadBubbleData(
    const DB& db, const ComposerMap& composers) {
  std::map<std::string, std::vector<CursorBubbleEntry>> out;
  Status st = db.each(
      "SELECT key, value FROM cursorDiskKV WHERE key LIKE 'bubbleId:%'", {},
      [&](const Row& row) -> Status {
        auto key = row.bytes(0);
        auto value = row.bytes(1);
        if (!key || !value) return {};
        const std::string id = extractConversationID(*key);
        if (id.empty()) return {};
        auto it = composers.find(id);
        if (it == composers.end()) return {};
        if (auto e = parseBubbleRow(*key, *value, it->second)) out[id].push_back(std::move(*e));
        return {};
      },
      "querying bubble data", "iterating bubble rows");
  if (!st) return fail(st.error());
  return out;
}

// Rows are copied into owned strings, because Row views die with the scan and loadComposer runs
// its own query afterwards.
Result<std::vector<CursorBubbleEntry>> loadConversationBubbles(const DB& db,
                                                               const std::string& composerID) {
  struct RawRow {
    std::string key, value;
  };
  std::vector<RawRow> rows;
  // The trailing colon keeps conversation "abc" from matching the bubbles of "abcd".
  Status st = eachKeyWithPrefix(
      db, "bubbleId:" + composerID + ":",
      [&](const Row& row) -> Status {
        auto key = row.bytes(0);
        auto value = row.bytes(1);
        if (!key || !value) return {};
        rows.push_back({std::string(*key), std::string(*value)});
        return {};
      },
      "querying bubbles for conversation " + composerID, "iterating conversation bubbles");
  if (!st) return fail(st.error());
  auto composer = loadComposer(db, composerID);
  if (!composer) return fail(composer.error());
  std::vector<CursorBubbleEntry> out;
  for (const RawRow& r : rows) {
    // Undecodable bubbles are dropped; the result is in key order, not sorted by SortOrder.
    if (auto e = parseBubbleRow(r.key, r.value, *composer)) out.push_back(std::move(*e));
  }
  return out;
}

// A missing table gives false, not an error. The debug line is logged once per process, across all
// stores and threads, through the atomic exchange.
Result<bool> hasConversationTable(const DB& db, const std::string& path) {
  auto has = db.hasTable("cursorDiskKV");
  if (!has) return has;
  if (!*has) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      logger::Debug("cursor store has no cursorDiskKV table; reading nothing from it", "path",
                    path);
    }
  }
  return has;
}

// ---- Workspaces -------------------------------------------------------------------

namespace {

// Returns -1 for any byte that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" decodes to "/". A truncated escape such as "%2", or a non-hex digit, gives nullopt. "+" is
// kept as it stands.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The path component of a URI, percent-decoded; nullopt when the text is
// not a URI (a malformed escape, a control byte, a bad scheme).
std::optional<std::string> uriPath(std::string_view uri) {
  // Control bytes make the text a non-URI, so callers fall back to their own handling.
  for (char c : uri) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = uri;
  // The fragment is cut before the scheme scan so that a "#" cannot end up in the path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // "missing protocol scheme"
      colon = i;
    }
    break;
  }
  if (colon != std::string_view::npos) rest = rest.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (colon != std::string_view::npos && !rest.starts_with("/")) {
    // An opaque URI ("mailto:x") has no path.
    return std::string();
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!percentDecode(authority)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return percentDecode(rest);
}

}  // namespace

std::string folderURIToPath(std::string_view uri) {
  if (auto p = uriPath(uri)) return *p;
  if (uri.starts_with("file://")) return std::string(uri.substr(7));
  return std::string(uri);
}

// Any unreadable or malformed workspace.json, or an empty folder, gives an empty folder record.
// The name is the last path component.
WorkspaceFolder readWorkspaceFolder(const std::string& workspaceDir) {
  auto text = common::ReadFile(platform::JoinPath(workspaceDir, "workspace.json"));
  if (!text || !json::Validate(*text)) return {};
  const json::Value raw = json::Value::Raw(*text);
  if (!raw.isObject()) return {};
  std::string folder;
  json::RecordDecoder d(raw, "workspaceJSON");
  d.field("folder", folder);
  if (!d.status() || folder.empty()) return {};
  std::string path = folderURIToPath(folder);
  if (path.empty()) return {};
  std::string name = platform::BaseName(path);
  return {std::move(path), std::move(name)};
}

// Uses the first matching row. One malformed entry discards the whole list, while null entries and
// empty IDs are skipped.
std::vector<std::string> readWorkspaceComposerIDs(const std::string& workspaceDir) {
  const std::string dbPath = platform::JoinPath(workspaceDir, "state.vscdb");
  if (!common::Exists(dbPath)) return {};
  auto db = openReadOnly(dbPath);
  if (!db) return {};
  std::string value;
  bool found = false;
  Status st = db->each(
      "SELECT value FROM ItemTable WHERE key = 'composer.composerData'", {},
      [&](const Row& row) -> Status {
        if (auto v = row.bytes(0); v && !found) {
          value = std::string(*v);
          found = true;
        }
        return {};
      },
      "querying workspace composers", "iterating workspace composers");
  if (!st || !found || !json::Validate(value)) return {};
  const json::Value raw = json::Value::Raw(value);
  if (!raw.isObject()) return {};
  json::RecordDecoder d(raw, "composerDataJSON");
  const json::Value* all = d.get("allComposers");
  if (all == nullptr || !all->isArray()) return {};
  auto items = json::ScanArray(all->isRaw() ? all->rawText() : json::Encode(*all));
  if (!items) return {};
  std::vector<std::string> ids;
  for (std::string_view item : *items) {
    const json::Value iv = json::Value::Raw(item);
    if (iv.isNull()) continue;
    if (!iv.isObject()) return {};
    std::string id;
    json::RecordDecoder ed(iv, "composerEntryJSON");
    ed.field("composerId", id);
    if (!ed.status()) return {};
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// Workspaces without a project name are skipped. A composer listed in several workspaces keeps the
// one read last.
WorkspaceMaps BuildWorkspaceMaps(const std::string& cursorConfigDir) {
  WorkspaceMaps maps;
  const std::string root = platform::JoinPath(cursorConfigDir, "workspaceStorage");
  auto names = common::ListDir(root);
  if (!names) {
    logger::Debug("cannot read workspace storage dir", "path", root, "err", names.error());
    return maps;
  }
  for (const std::string& name : *names) {
    const std::string dir = platform::JoinPath(root, name);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    WorkspaceFolder folder = readWorkspaceFolder(dir);
    if (folder.ProjectName.empty()) continue;
    for (const std::string& id : readWorkspaceComposerIDs(dir)) {
      maps.Names[id] = folder.ProjectName;
      if (!folder.Path.empty()) maps.Paths[id] = folder.Path;
    }
  }
  return maps;
}

std::string workspacePathFromURI(std::string_view uri) {
  std::string_view s = uri;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.starts_with("file://")) s.remove_prefix(7);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string workspaceProjectName(std::string_view uri) {
  const std::string path = workspacePathFromURI(uri);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- Install boundary ---------------------------------------------------------------

ComposerMap filterComposersByInstallBoundary(const ComposerMap& composers, int64_t installedAt,
                                             bool before) {
  // installedAt 0 means there is no boundary. installedAt is in seconds and composer times are
  // compared in milliseconds. For example, with installedAt 100, a last update of 99000 counts as
  // before. Undated composers always count as after.
  if (installedAt == 0) return composers;
  ComposerMap out;
  for (const auto& [id, c] : composers) {
    // A conversation belongs where it was last updated: one started before
    // the install and continued after it is an "after" conversation.
    const int64_t t = composerLastUpdate(c);
    const bool keep = t == 0 ? !before : ((t < installedAt * 1000) == before);
    if (keep) out.emplace(id, c);
  }
  return out;
}

// ---- Conversation state ----------------------------------------------------------------

std::optional<std::string> decodeCursorConversationState(std::string_view state) {
  // A leading "~" is dropped. Base64Decode is tried with its flag set and then unset, and the
  // first success is returned.
  if (state.starts_with("~")) state.remove_prefix(1);
  if (auto d = crypto::Base64Decode(state, true)) return d;
  if (auto d = crypto::Base64Decode(state, false)) return d;
  return std::nullopt;
}

void appendProtoBlobHashes(std::vector<std::string>& hashes, std::set<std::string>& seen,
                           std::string_view data, int depth) {
  // The depth cap of 16 bounds the recursion into nested fields.
  if (depth > 16) return;
  std::size_t pos = 0;
  while (pos < data.size()) {
    uint64_t tag = 0;
    // A bad varint or tag 0 ends the walk, but hashes found so far are kept. The low three bits of
    // the tag are the wire type: 0 varint, 1 eight bytes, 5 four bytes, 2 length-prefixed. Any
    // other type stops the walk.
    if (!ReadVarint(data, pos, tag) || tag == 0) return;
    switch (tag % 8) {
      case 0: {
        uint64_t skip = 0;
        if (!ReadVarint(data, pos, skip)) return;
        break;
      }
      case 1:
        if (data.size() - pos < 8) return;
        pos += 8;
        break;
      case 5:
        if (data.size() - pos < 4) return;
        pos += 4;
        break;
      case 2: {
        uint64_t len = 0;
        if (!ReadVarint(data, pos, len)) return;
        if (len > data.size() - pos) return;
        const std::string_view field = data.substr(pos, static_cast<std::size_t>(len));
        // Every 32-byte length-prefixed field is taken as a hash and recorded once as hex. Fields
        // of any other length are walked as nested messages; one that is not a message only ends
        // its own walk early.
        if (len == 32) {
          std::string hex = crypto::Hex(field);
          if (seen.insert(hex).second) hashes.push_back(std::move(hex));
        } else {
          appendProtoBlobHashes(hashes, seen, field, depth + 1);
        }
        pos += static_cast<std::size_t>(len);
        break;
      }
      default:
        return;
    }
  }
}

void appendConversationStateBlobHashes(std::vector<std::string>& hashes,
                                       std::set<std::string>& seen, std::string_view state) {
  // Empty or undecodable states add nothing.
  if (state.empty()) return;
  auto decoded = decodeCursorConversationState(state);
  if (!decoded) return;
  appendProtoBlobHashes(hashes, seen, *decoded, 0);
}

std::vector<std::string> conversationStateBlobHashesForComposers(const ComposerMap& composers) {
  std::vector<std::string> hashes;
  std::set<std::string> seen;
  for (const auto& [id, c] : composers)
    appendConversationStateBlobHashes(hashes, seen, c.ConversationState);
  // The hashes are returned in ascending hex order, each appearing once across all composers.
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

}  // namespace wyrl::cursor
