// Small Cursor databases for tests, written with SQLite itself.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wyrl::cursor::testing {

// A writable database (test side only); rows go in as given.
class FixtureDB {
 public:
  explicit FixtureDB(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path;
  }
  ~FixtureDB() { sqlite3_close(db_); }
  FixtureDB(const FixtureDB&) = delete;
  FixtureDB& operator=(const FixtureDB&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "");
      sqlite3_free(err);
    }
  }
  // A key/value row; nullopt value stores NULL.
  void put(const std::string& table, const std::string& key, std::optional<std::string> value) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "INSERT OR REPLACE INTO " + table + " (key, value) VALUES (?, ?)";
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (value) {
      sqlite3_bind_text(st, 2, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(st, 2);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A global state database with the key/value table.
inline void makeGlobalStore(FixtureDB& db) {
  db.exec("CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
}

// A workspace database with the item table.
inline void makeWorkspaceStore(FixtureDB& db) {
  db.exec("CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
}

}  // namespace wyrl::cursor::testing
