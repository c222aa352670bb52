/*
 * Runs SQL on a bounded pool of SQLite connections to one file. Db::Exec, Query and Transaction go
 * through WithConn, which borrows a connection, wraps it in a DbSession for the call and gives it
 * back. The session binds its arguments to a statement cached on that connection, steps it and
 * returns the result or SQLite's error text. The pool state is shared under mu_: open_ counts idle
 * and lent connections together, and freed_ wakes callers waiting for a connection or a free slot.
 */
#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "util/log.h"

namespace velmora {

struct DbConn {
  sqlite3* db = nullptr;
  // Prepared statements by SQL text; the storages issue a few dozen distinct texts.
  std::unordered_map<std::string, sqlite3_stmt*> stmts;

  // Statements go first: after sqlite3_close_v2 SQLite keeps a connection alive while statements
  // on it remain.
  ~DbConn() {
    for (auto& [sql, stmt] : stmts) sqlite3_finalize(stmt);
    if (db) sqlite3_close_v2(db);
  }
};

namespace {

constexpr size_t kMaxCachedStatements = 256;

DbError SqliteError(sqlite3* db) { return DbError{DbError::Kind::kDatabase, sqlite3_errmsg(db)}; }

sqlite3_stmt* AsStmt(void* p) { return static_cast<sqlite3_stmt*>(p); }

// A statement from the connection's cache, bound and ready to step; reset when it goes.
class BoundStmt {
 public:
  BoundStmt(DbConn* conn, std::string_view sql, std::span<const DbValue> args, DbError* error) : conn_(conn) {
    std::string key(sql);
    auto it = conn->stmts.find(key);
    if (it != conn->stmts.end()) {
      stmt_ = it->second;
    } else {
      if (conn->stmts.size() >= kMaxCachedStatements) {
        for (auto& [k, s] : conn->stmts) sqlite3_finalize(s);
        conn->stmts.clear();
      }
      if (sqlite3_prepare_v3(conn->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                             nullptr) != SQLITE_OK) {
        *error = SqliteError(conn->db);
        stmt_ = nullptr;
        return;
      }
      conn->stmts.emplace(std::move(key), stmt_);
    }
    // SQLite numbers parameters from 1, so args[0] binds to the first "?". Text is bound without a
    // copy (SQLITE_STATIC): args must stay valid until the destructor clears the bindings.
    for (size_t i = 0; i < args.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(stmt_, idx);
            else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(stmt_, idx, v);
            else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt_, idx, v);
            else return sqlite3_bind_text(stmt_, idx, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
          },
          args[i]);
      if (rc != SQLITE_OK) {
        *error = SqliteError(conn->db);
        return;
      }
    }
  }
  ~BoundStmt() {
    if (stmt_) {
      // Without the reset a query left unfinished would keep its read lock, and the cached
      // statement could not be bound again.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  BoundStmt(const BoundStmt&) = delete;
  BoundStmt& operator=(const BoundStmt&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  DbConn* conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Creates the file before SQLite sees it, since OpenConn does not ask for creation, and strips
// group and other rights: 0644 becomes 0600. It must run before connections exist, as closing any
// descriptor of a file drops the process's POSIX locks on it.
std::expected<void, std::string> PrepareFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", file.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  return {};
}

std::expected<DbConn*, std::string> OpenConn(const std::filesystem::path& file,
                                                      std::chrono::milliseconds busy_timeout) {
  // SQLite may hand back a handle even when opening fails; the unique_ptr closes it on that path.
  // NOMUTEX relies on the pool lending a connection to one caller at a time.
  auto conn = std::make_unique<DbConn>();
  int rc = sqlite3_open_v2(file.c_str(), &conn->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = conn->db ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc);
    return std::unexpected(msg);
  }
  sqlite3_busy_timeout(conn->db, static_cast<int>(busy_timeout.count()));
  // WAL with NORMAL sync stays consistent after a crash; only the last commits before a power
  // loss may be missing, which the engine redoes on its next run.
  sqlite3_exec(conn->db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return conn.release();
}

}  // namespace

int DbRow::ColumnCount() const { return sqlite3_column_count(AsStmt(stmt_)); }
bool DbRow::IsNull(int col) const { return sqlite3_column_type(AsStmt(stmt_), col) == SQLITE_NULL; }
int64_t DbRow::Int(int col) const { return sqlite3_column_int64(AsStmt(stmt_), col); }
double DbRow::Real(int col) const { return sqlite3_column_double(AsStmt(stmt_), col); }
std::string_view DbRow::Text(int col) const {
  // The text is fetched first because that call may convert the value; the byte count then fits
  // the converted form. The view lasts until the statement steps again.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(AsStmt(stmt_), col));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(AsStmt(stmt_), col)));
}

std::expected<ExecResult, DbError> DbSession::Exec(std::string_view sql, std::span<const DbValue> args) {
  DbError error;
  BoundStmt stmt(conn_, sql, args, &error);
  if (!error.message.empty()) return std::unexpected(std::move(error));
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError(conn_->db));
  return ExecResult{sqlite3_changes64(conn_->db), sqlite3_last_insert_rowid(conn_->db)};
}

DbStatus DbSession::Query(std::string_view sql, std::span<const DbValue> args, const DbRowFn& on_row) {
  DbError error;
  BoundStmt stmt(conn_, sql, args, &error);
  if (!error.message.empty()) return std::unexpected(std::move(error));
  int rc;
  DbRow row(stmt.get());
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) on_row(row);
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError(conn_->db));
  return {};
}

Db::Db(Options options)
    : options_(std::move(options)), max_idle_(options_.max_idle), max_open_(options_.max_open) {}

// Lent connections are not in idle_, so no call may be running when the Db goes.
Db::~Db() {
  std::lock_guard lock(mu_);
  for (Conn* c : idle_) delete c;
  idle_.clear();
}

std::expected<std::unique_ptr<Db>, std::string> Db::Open(Options options) {
  if (auto prepared = PrepareFile(options.file); !prepared) return std::unexpected(prepared.error());
  auto first = OpenConn(options.file, options.busy_timeout);
  if (!first) return std::unexpected(first.error());
  // The journal mode is kept in the file; readers then no longer block the writer.
  char* err = nullptr;
  if (sqlite3_exec((*first)->db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err) != SQLITE_OK) {
    VLOG_WARN("store: WAL journal not available: {}", err ? err : "");
    sqlite3_free(err);
  }
  std::unique_ptr<Db> db(new Db(std::move(options)));
  db->open_ = 1;
  db->idle_.push_back(*first);
  return db;
}

void Db::SetMaxIdleConns(int n) {
  std::vector<Conn*> closing;
  {
    std::lock_guard lock(mu_);
    max_idle_ = std::max(0, n);
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      closing.push_back(idle_.back());
      idle_.pop_back();
      --open_;
    }
  }
  for (Conn* c : closing) delete c;
  freed_.notify_all();
}

// SetMaxIdleConns takes mu_ itself, so the lowered idle limit is applied after the lock is
// released. The minimum of 1 keeps Acquire from waiting for a slot that can never exist. Lent
// connections above a lower limit are closed when Release gets them.
void Db::SetMaxOpenConns(int n) {
  int shrink_idle_to = -1;
  {
    std::lock_guard lock(mu_);
    max_open_ = std::max(1, n);
    if (max_idle_ > max_open_) shrink_idle_to = max_open_;
  }
  if (shrink_idle_to >= 0) SetMaxIdleConns(shrink_idle_to);
  freed_.notify_all();
}

std::expected<Db::Conn*, DbError> Db::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      Conn* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    if (open_ < max_open_) break;
    freed_.wait(lock);
  }
  // The slot is claimed before unlocking, so concurrent callers cannot open past the limit during
  // the slow open. A failed open gives it back and wakes a waiter.
  ++open_;
  lock.unlock();
  auto conn = OpenConn(options_.file, options_.busy_timeout);
  if (!conn) {
    lock.lock();
    --open_;
    lock.unlock();
    freed_.notify_one();
    return std::unexpected(DbError{DbError::Kind::kDatabase, conn.error()});
  }
  return *conn;
}

void Db::Release(Conn* conn) {
  {
    std::lock_guard lock(mu_);
    if (static_cast<int>(idle_.size()) < max_idle_ && open_ <= max_open_) {
      idle_.push_back(conn);
      conn = nullptr;
    } else {
      --open_;
    }
  }
  // Null when the connection was kept. Either way a waiter may now go on, with an idle connection
  // or with a free slot.
  delete conn;
  freed_.notify_one();
}

template <typename Fn>
auto Db::WithConn(Fn&& fn) -> decltype(fn(std::declval<DbSession&>())) {
  auto conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  DbSession session(*conn);
  auto result = fn(session);
  Release(*conn);
  return result;
}

std::expected<ExecResult, DbError> Db::Exec(std::string_view sql, std::span<const DbValue> args) {
  return WithConn([&](DbSession& s) { return s.Exec(sql, args); });
}

DbStatus Db::Query(std::string_view sql, std::span<const DbValue> args, const DbRowFn& on_row) {
  return WithConn([&](DbSession& s) { return s.Query(sql, args, on_row); });
}

// BEGIN IMMEDIATE takes the write lock at once, so waiting for it happens before fn has done any
// work. fn must work through its session: a call on the Db would take another connection, outside
// the transaction, and with a limit of 1 wait for itself.
DbStatus Db::Transaction(const std::function<DbStatus(DbSession&)>& fn) {
  return WithConn([&](DbSession& s) -> DbStatus {
    if (auto begun = s.Exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    DbStatus result = fn(s);
    if (result) {
      if (auto committed = s.Exec("COMMIT"); !committed) result = std::unexpected(committed.error());
    }
    // Also runs after a failed COMMIT, so that the connection does not go back to the pool inside
    // a transaction; the caller gets the earlier error.
    if (!result) s.Exec("ROLLBACK");
    return result;
  });
}

}  // namespace velmora
