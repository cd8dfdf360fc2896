// Cursor's SQLite stores: read-only access, the rows of the global state
// database (composers, bubbles), the workspace maps that tie a conversation
// to a project folder, the install-time boundary and the blob references of
// a composer's conversation state.
//
// Cursor's databases belong to the editor: every one is opened read-only
// (never "immutable", which would ignore a write-ahead log), checkpointing on
// close is off, and a busy timeout lets a read wait while the editor writes
// instead of failing at once. Nothing here ever writes to a Cursor store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/json/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wyrl::cursor {

// How long a read waits for a lock the editor holds.
inline constexpr int kBusyTimeoutMs = 5000;

// Position given to a bubble its composer's header list does not name: after
// every real position.
inline constexpr int64_t kUnlistedSortOrder = 1000000;

// One result row while a statement runs; valid only inside the callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // The column's bytes (text or blob; numbers as SQLite writes them as
  // text); nullopt for NULL.
  std::optional<std::string_view> bytes(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<Status(const Row&)>;

// An open read-only database; closes on destruction.
class DB {
 public:
  DB() = default;
  DB(DB&& other) noexcept;
  DB& operator=(DB&& other) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  bool open() const { return db_ != nullptr; }

  // Runs one statement with text parameters bound in order, calling `fn`
  // for each row; an error of `fn` ends the run and is returned as is.
  // Failing to prepare or bind the statement is wrapped with
  // `queryContext`, a failing step with `iterateContext`.
  Status each(std::string_view sql, const std::vector<std::string>& params, const RowFn& fn,
              std::string_view queryContext, std::string_view iterateContext) const;

  // Whether the main schema has a table of this name (no statement runs);
  // an error when the schema cannot be read (for example while locked).
  Result<bool> hasTable(const char* name) const;

  // A read transaction: every statement run while it lives sees one
  // snapshot of the database. Ends (and releases its lock) on destruction.
  class ReadTransaction {
   public:
    ReadTransaction(ReadTransaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ReadTransaction& operator=(ReadTransaction&&) = delete;
    ~ReadTransaction();

   private:
    friend class DB;
    explicit ReadTransaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
  };
  Result<ReadTransaction> beginRead() const;

 private:
  friend Result<DB> openReadOnly(const std::string& path);
  explicit DB(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Opens a database file read-only without checking that it exists first.
Result<DB> openReadOnly(const std::string& path);

// Checks that the path exists ("cursor db not found: <stat error>"), then
// opens it read-only ("opening sqlite db: <cause>").
Result<DB> openDB(const std::string& path);

// `prefix` with the LIKE wildcards and the escape character escaped, then
// "%": a pattern for "key LIKE ? ESCAPE '\'" that matches keys beginning
// with `prefix`, whatever characters an ID holds.
std::string likePrefixPattern(std::string_view prefix);

// The least text above every text that begins with `prefix` (its last byte
// below 0xFF raised by one, the 0xFF bytes after it dropped); "" when every
// byte is 0xFF (no such text).
std::string prefixUpperBound(std::string_view prefix);

// Every cursorDiskKV row whose key begins with `prefix` (case-sensitive), in
// ascending key order, as key (column 0) and value (column 1). The rows are
// those "key LIKE <prefix>%" gives with the case-sensitive check, but read
// as a range of the unique key index ("key >= ? AND key < ?"), so the cost
// follows the rows read, not the size of the store.
Status eachKeyWithPrefix(const DB& db, std::string_view prefix, const RowFn& fn,
                         std::string_view queryContext, std::string_view iterateContext);

// ---- Records of the global state database --------------------------------

struct CursorConversationHeader {
  std::string BubbleID;
};

// The fields of a composer record this program reads.
struct CursorComposer {
  int64_t CreatedAt = 0;
  int64_t LastUpdatedAt = 0;
  std::string Status;
  std::string ModelName;  // "modelConfig"."modelName"
  std::vector<CursorConversationHeader> FullConversationHeadersOnly;
  bool HasHeaders = false;  // the header list was present (even empty)
  std::string ConversationState;
};

struct CursorTokenCount {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

// "toolFormerData": "params", "rawArgs" and "result" are taken as text
// whether Cursor wrote them as a JSON string or as an object (the object's
// compact JSON text).
struct CursorToolFormerData {
  std::string Name;
  std::string RawArgs;
  std::string Params;
  std::string Result;
};

struct CursorBubble {
  std::string BubbleID;
  std::string ServerBubbleID;
  int64_t Type = 0;
  std::string Text;
  CursorTokenCount TokenCount;
  std::string ModelName;  // "modelInfo"."modelName"
  std::optional<CursorToolFormerData> ToolFormerData;
  std::string CreatedAt;
  int64_t CapabilityType = 0;
};

struct CursorBubbleEntry {
  std::string Key;
  CursorBubble Data;
  int64_t SortOrder = kUnlistedSortOrder;
};

// Decoders; nullopt when the value is not JSON or a read field has another
// type than the one this program expects.
std::optional<CursorComposer> decodeComposer(std::string_view value);
std::optional<CursorBubble> decodeBubble(std::string_view value);

// The composer's time: CreatedAt when above 0, else LastUpdatedAt when above
// 0, else 0 (milliseconds).
int64_t composerTime(const CursorComposer& c);

using ComposerMap = std::map<std::string, CursorComposer>;

Result<ComposerMap> loadComposerData(const DB& db);
// The composer's last update: the later of LastUpdatedAt and CreatedAt
// (milliseconds; 0 when neither is above 0).
int64_t composerLastUpdate(const CursorComposer& c);

// A zero composer when the row is missing or does not decode.
Result<CursorComposer> loadComposer(const DB& db, const std::string& composerID);
Result<std::map<std::string, std::vector<CursorBubbleEntry>>> loadBubbleData(
    const DB& db, const ComposerMap& composers);
Result<std::vector<CursorBubbleEntry>> loadConversationBubbles(const DB& db,
                                                               const std::string& composerID);
std::optional<CursorBubbleEntry> parseBubbleRow(std::string_view key, std::string_view value,
                                                const CursorComposer& composer);
// Stable, ascending by SortOrder, ties by Key.
void sortBubbleEntries(std::vector<CursorBubbleEntry>& entries);

std::string extractConversationID(std::string_view bubbleKey);
std::string bubbleIDFromKey(std::string_view bubbleKey);

// Whether the global store has the table the conversation readers need; a
// store without it (another format) is logged once at debug level.
Result<bool> hasConversationTable(const DB& db, const std::string& path);

// ---- Workspaces -------------------------------------------------------------

// Composer ID → project name, and composer ID → workspace folder path.
using WorkspaceMap = std::map<std::string, std::string>;
struct WorkspaceMaps {
  WorkspaceMap Names;
  WorkspaceMap Paths;
};

WorkspaceMaps BuildWorkspaceMaps(const std::string& cursorConfigDir);

struct WorkspaceFolder {
  std::string Path;
  std::string ProjectName;
};
WorkspaceFolder readWorkspaceFolder(const std::string& workspaceDir);
std::vector<std::string> readWorkspaceComposerIDs(const std::string& workspaceDir);
std::string folderURIToPath(std::string_view uri);
std::string workspacePathFromURI(std::string_view uri);
std::string workspaceProjectName(std::string_view uri);

// ---- Install boundary -------------------------------------------------------

// `installedAt` in seconds; 0 keeps everything. The "before" pass keeps only
// dated composers last updated strictly before it (composerLastUpdate); the
// "after" pass the others.
ComposerMap filterComposersByInstallBoundary(const ComposerMap& composers, int64_t installedAt,
                                             bool before);

// ---- Conversation state -------------------------------------------------------

std::optional<std::string> decodeCursorConversationState(std::string_view state);
void appendProtoBlobHashes(std::vector<std::string>& hashes, std::set<std::string>& seen,
                           std::string_view data, int depth);
void appendConversationStateBlobHashes(std::vector<std::string>& hashes,
                                       std::set<std::string>& seen, std::string_view state);
std::vector<std::string> conversationStateBlobHashesForComposers(const ComposerMap& composers);

}  // namespace wyrl::cursor
