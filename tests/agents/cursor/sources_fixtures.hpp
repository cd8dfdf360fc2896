// Small hand-made Cursor stores for the source readers' tests: SQLite files
// written with the library directly (the program itself never writes one),
// and protocol-buffers root blobs.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wyrl::cursor::testing {

// A database file created (or opened) for writing fixtures.
class FixtureDB {
 public:
  explicit FixtureDB(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "opening fixture " << path;
  }
  ~FixtureDB() { sqlite3_close(db_); }
  FixtureDB(const FixtureDB&) = delete;
  FixtureDB& operator=(const FixtureDB&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // Runs one statement with parameters bound in order: text, or NULL for
  // nullopt; with `lastIsBlob` the last one is bound as a blob.
  void run(const std::string& sql, const std::vector<std::optional<std::string>>& params,
           bool lastIsBlob = false) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      if (!params[i]) {
        sqlite3_bind_null(st, at);
      } else if (lastIsBlob && i + 1 == params.size()) {
        sqlite3_bind_blob(st, at, params[i]->data(), static_cast<int>(params[i]->size()),
                          SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_text(st, at, params[i]->data(), static_cast<int>(params[i]->size()),
                          SQLITE_TRANSIENT);
      }
    }
    if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }
  // A row of the global store's key-value table (created on first use).
  void kv(const std::string& key, const std::optional<std::string>& value) {
    exec(
        "CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value "
        "BLOB)");
    run("INSERT INTO cursorDiskKV (key, value) VALUES (?, ?)", {key, value});
  }

 private:
  sqlite3* db_ = nullptr;
};

// A base-128 varint.
inline std::string varint(uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (v != 0);
  return out;
}

// A length-delimited field.
inline std::string lengthField(int field, const std::string& bytes) {
  return varint(static_cast<uint64_t>(field) << 3 | 2) + varint(bytes.size()) + bytes;
}

// 32 bytes whose hex form is the blob id: every byte `b`.
inline std::string blobKey(unsigned char b) { return std::string(32, static_cast<char>(b)); }
inline std::string blobID(unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

inline std::string hexOf(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// An agent store: hex metadata naming the root blob (id 0xee...), one blob
// per message (ids 0x01..., listed in the root in order) and the workspace
// URI as the root's field 9.
inline void writeAgentStore(const std::string& path, const std::string& metaJSON,
                            const std::vector<std::string>& messages, const std::string& uri) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FixtureDB db(path);
  db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)");
  db.exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)");
  db.run("INSERT INTO meta VALUES ('0', ?)", {"  " + hexOf(metaJSON) + "\n"});
  std::string root = varint(2 << 3) + varint(7);  // a varint field, skipped
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto b = static_cast<unsigned char>(i + 1);
    db.run("INSERT INTO blobs VALUES (?, ?)", {blobID(b), messages[i]}, true);
    root += lengthField(1, blobKey(b));
  }
  root += lengthField(9, uri) + lengthField(9, "file:///ignored");
  db.run("INSERT INTO blobs VALUES (?, ?)", {blobID(0xee), root}, true);
}

inline std::string agentStoreMeta(const std::string& agentID, int64_t createdAt,
                                  const std::string& name = "",
                                  const std::string& model = "gpt-5") {
  return R"({"agentId":")" + agentID + R"(","latestRootBlobId":")" + blobID(0xee) +
         R"(","name":")" + name + R"(","lastUsedModel":")" + model + R"(","createdAt":)" +
         std::to_string(createdAt) + "}";
}

inline void setMtime(const std::string& path, int64_t sec) {
  struct timeval tv[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

inline int64_t mtimeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace wyrl::cursor::testing
