// The peer of the store benchmarks: prepared statements on a plain SQLite connection, rows read
// into plain values. A failure ends the benchmark with SQLite's message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::bench {

class RawSqlite {
 public:
  // `flags`: SQLITE_OPEN_READONLY or SQLITE_OPEN_READWRITE. A writer waits for the database's lock
  // as the store does, and syncs as the store does.
  RawSqlite(const std::filesystem::path& file, int flags) {
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) Die("raw open");
    if (flags & SQLITE_OPEN_READWRITE) {
      sqlite3_busy_timeout(db_, 15000);
      sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
  }
  ~RawSqlite() {
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  RawSqlite(const RawSqlite&) = delete;
  RawSqlite& operator=(const RawSqlite&) = delete;

  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
    stmts_.push_back(s);
    return s;
  }
  // Steps through every row, copying each column out as the caller would.
  size_t Rows(sqlite3_stmt* s) {
    size_t n = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ++n;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_INTEGER) sink_ += sqlite3_column_int64(s, c);
        else if (auto* t = sqlite3_column_text(s, c)) text_.assign(reinterpret_cast<const char*>(t));
      }
    }
    if (rc != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    sqlite3_reset(s);
    return n;
  }
  int64_t LastId() { return sqlite3_last_insert_rowid(db_); }

 private:
  [[noreturn]] static void Die(const std::string& what) {
    std::fprintf(stderr, "raw sqlite: %s\n", what.c_str());
    std::exit(1);
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
  int64_t sink_ = 0;
  std::string text_;
};

}  // namespace velmora::bench
