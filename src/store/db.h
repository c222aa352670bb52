// The shared SQLite database: a small pool of connections to one file, each statement
// parameterised and prepared once per connection.
//
// Db is thread-safe: any thread may call any operation at any time. Each call borrows one
// connection for its duration, so statements of different threads run on different connections;
// SQLite serialises the writers (WAL journal plus a busy time-out, so a writer waits for another
// instead of failing with "database is locked").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

struct DbError {
  enum class Kind { kNotFound, kDatabase };
  Kind kind = Kind::kDatabase;
  std::string message;  // "record not found" or the database's own text

  bool NotFound() const { return kind == Kind::kNotFound; }
  static DbError RecordNotFound() { return DbError{Kind::kNotFound, "record not found"}; }
};

using DbStatus = std::expected<void, DbError>;

// A value bound to a "?" or read from a column.
using DbValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// One result row; valid only inside the row callback that receives it.
class DbRow {
 public:
  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string_view Text(int col) const;  // NULL reads as ""

 private:
  friend class DbSession;
  explicit DbRow(void* stmt) : stmt_(stmt) {}
  void* stmt_;
};

struct ExecResult {
  int64_t changes = 0;         // rows written by the statement
  int64_t last_insert_id = 0;  // row id of the last insert on the connection
};

using DbRowFn = std::function<void(const DbRow&)>;

struct DbConn;  // one SQLite connection with its prepared statements; opaque

// One borrowed connection. Not thread-safe; lives only inside Db::Transaction.
class DbSession {
 public:
  std::expected<ExecResult, DbError> Exec(std::string_view sql, std::span<const DbValue> args = {});
  DbStatus Query(std::string_view sql, std::span<const DbValue> args, const DbRowFn& on_row);

 private:
  friend class Db;
  explicit DbSession(DbConn* conn) : conn_(conn) {}
  DbConn* conn_;
};

class Db {
 public:
  struct Options {
    std::filesystem::path file;
    int max_idle = 5;   // connections kept open while unused
    int max_open = 10;  // connections at once; further callers wait for one
    std::chrono::milliseconds busy_timeout{15000};
  };

  // Opens the file, creating it owner-only (0600) when absent and tightening its mode when it is
  // readable by others: it holds tokens. The folder must exist. The error is SQLite's or the
  // system's text.
  static std::expected<std::unique_ptr<Db>, std::string> Open(Options options);
  ~Db();  // every session must have ended
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Pool limits; the idle limit first, as a smaller open limit also lowers it.
  void SetMaxIdleConns(int n);
  void SetMaxOpenConns(int n);

  // One statement on a borrowed connection (autocommit).
  std::expected<ExecResult, DbError> Exec(std::string_view sql, std::span<const DbValue> args = {});
  DbStatus Query(std::string_view sql, std::span<const DbValue> args, const DbRowFn& on_row);

  // Runs fn on one connection between BEGIN IMMEDIATE and COMMIT (the write lock is taken up
  // front, so the transaction never fails half-way on a busy database); rolls back when fn fails.
  DbStatus Transaction(const std::function<DbStatus(DbSession&)>& fn);

  const std::filesystem::path& Path() const { return options_.file; }

 private:
  using Conn = DbConn;
  explicit Db(Options options);
  std::expected<Conn*, DbError> Acquire();
  void Release(Conn* conn);
  template <typename Fn>
  auto WithConn(Fn&& fn) -> decltype(fn(std::declval<DbSession&>()));

  Options options_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Conn*> idle_;  // guarded by mu_
  int open_ = 0;             // guarded by mu_: idle plus borrowed
  int max_idle_;             // guarded by mu_
  int max_open_;             // guarded by mu_
};

}  // namespace velmora
