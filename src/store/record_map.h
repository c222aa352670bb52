// The record-mapping layer: each record type declares its table and columns once (a TableSchema
// plus a RecordMap naming the field behind each column), and these operations write and read it
// with the store's conventions:
//   - Insert writes every column, zero values included, except an integer id of 0, which the
//     database assigns and which is written back into the record.
//   - Save overwrites every column of the row with the record's key, or inserts it when missing;
//     a record whose key is zero is inserted.
//   - Updates writes only the columns whose value is not zero (0, "", false, the zero time), so it
//     can never clear a text, reset a number or unset a flag.
//   - UpdateColumn sets one column to a value or to an expression over the stored value.
//   - First is the matching row with the lowest key; no row is "record not found".
//   - Find, Count and Delete act on the rows a condition selects.
// Every value travels as a bound parameter; identifiers come only from the schemas.
// Times are stored as text in the writer's offset ("2023-10-11 11:35:57.0421+08:00").
// The functions are as thread-safe as Db.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "store/db.h"
#include "store/page.h"
#include "util/time_text.h"

namespace velmora::records {

struct ColumnDef {
  std::string_view name;
  std::string_view type;  // the declared type, written into the file as is
};

struct IndexDef {
  std::string_view name;
  std::vector<std::string_view> columns;
};

struct TableSchema {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::string_view primary_key;  // empty when the table has none
  std::vector<IndexDef> indexes;
  std::string_view first_order;  // the column First takes the lowest of
};

// `CREATE TABLE `t` (`a` integer,`b` text,PRIMARY KEY (`a`))`.
std::string CreateTableSql(const TableSchema& table);
// `CREATE INDEX `i` ON `t`(`a`,`b`)`.
std::string CreateIndexSql(const TableSchema& table, const IndexDef& index);
// Creates the table and its indexes when missing; on an existing table adds missing columns,
// rebuilds it when a column's declared type differs, and creates missing indexes.
DbStatus Migrate(Db& db, const TableSchema& table);

// One argument of a condition: a value, or a list that fills an "in (?)".
class Arg {
 public:
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Arg(I v) : value_(DbValue(static_cast<int64_t>(v))) {}
  Arg(bool v) : value_(DbValue(int64_t{v ? 1 : 0})) {}
  Arg(std::string v) : value_(DbValue(std::move(v))) {}
  Arg(std::string_view v) : value_(DbValue(std::string(v))) {}
  Arg(const char* v) : value_(DbValue(std::string(v))) {}
  Arg(const Time& v) : value_(DbValue(FormatDbTime(v))) {}
  Arg(std::vector<int64_t> list) : value_(std::move(list)) {}
  Arg(DbValue v) : value_(std::move(v)) {}

 private:
  friend class Where;
  std::variant<DbValue, std::vector<int64_t>> value_;
};

// A condition built from SQL fragments with "?" for each argument, joined by AND. A list
// argument expands its "?" into one per element (an empty list matches nothing).
class Where {
 public:
  Where() = default;
  Where(std::string_view fragment, std::initializer_list<Arg> args = {}) { And(fragment, args); }
  Where& And(std::string_view fragment, std::initializer_list<Arg> args = {});

  bool empty() const { return sql_.empty(); }
  const std::string& sql() const { return sql_; }  // without "WHERE"
  const std::vector<DbValue>& args() const { return args_; }

 private:
  std::string sql_;
  std::vector<DbValue> args_;
};

// The new value of UpdateColumn: a SQL expression over the row with its arguments.
struct Expr {
  std::string sql;
  std::vector<DbValue> args;
};
inline Expr Value(Arg value) {
  Where w("?", {std::move(value)});
  return Expr{w.sql(), w.args()};
}
inline Expr Expression(std::string_view sql, std::initializer_list<Arg> args = {}) {
  Where w(sql, args);
  return Expr{w.sql(), w.args()};
}

template <typename R>
using FieldPtr = std::variant<int64_t R::*, std::string R::*, bool R::*, Time R::*>;

template <typename R>
struct RecordMap {
  const TableSchema* table;
  std::vector<FieldPtr<R>> fields;  // one per column, in the table's order
  int key = -1;                     // index of the primary-key column, -1 without one
  bool auto_id = false;             // the key is an integer the database assigns
};

namespace detail {

template <typename R>
DbValue ToDb(const R& rec, const FieldPtr<R>& field) {
  return std::visit(
      [&](auto ptr) -> DbValue {
        const auto& v = rec.*ptr;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int64_t>) return v;
        else if constexpr (std::is_same_v<T, bool>) return int64_t{v ? 1 : 0};
        else if constexpr (std::is_same_v<T, Time>) return FormatDbTime(v);
        else return v;
      },
      field);
}

template <typename R>
bool IsZero(const R& rec, const FieldPtr<R>& field) {
  return std::visit(
      [&](auto ptr) -> bool {
        const auto& v = rec.*ptr;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int64_t>) return v == 0;
        else if constexpr (std::is_same_v<T, bool>) return !v;
        else if constexpr (std::is_same_v<T, Time>) return v.IsZero();
        else return v.empty();
      },
      field);
}

// Reads a stored time; NULL is the zero time.
std::expected<Time, DbError> ReadTime(const DbRow& row, int col, const TableSchema& table);

template <typename R>
std::expected<R, DbError> FromRow(const RecordMap<R>& map, const DbRow& row) {
  R rec{};
  for (size_t i = 0; i < map.fields.size(); ++i) {
    int col = static_cast<int>(i);
    DbError error;
    std::visit(
        [&](auto ptr) {
          auto& v = rec.*ptr;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) v = row.Int(col);
          else if constexpr (std::is_same_v<T, bool>) v = row.Int(col) != 0;
          else if constexpr (std::is_same_v<T, Time>) {
            auto t = ReadTime(row, col, *map.table);
            if (t) v = *t;
            else error = t.error();
          } else v = std::string(row.Text(col));
        },
        map.fields[i]);
    if (!error.message.empty()) return std::unexpected(std::move(error));
  }
  return rec;
}

std::string Quote(std::string_view ident);
std::string ColumnList(const TableSchema& table);
// The SELECT of every column; limit and offset are appended to args as parameters.
std::string SelectSql(const TableSchema& table, const Where& where, std::string_view order, int64_t limit,
                      int64_t offset, std::vector<DbValue>& args);

template <typename R>
bool KeyIsZero(const RecordMap<R>& map, const R& rec) {
  return map.key < 0 || IsZero(rec, map.fields[static_cast<size_t>(map.key)]);
}

}  // namespace detail

template <typename R>
DbStatus Insert(Db& db, const RecordMap<R>& map, R& rec) {
  const TableSchema& t = *map.table;
  bool skip_key = map.auto_id && detail::KeyIsZero(map, rec);
  std::string cols, marks;
  std::vector<DbValue> args;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (skip_key && static_cast<int>(i) == map.key) continue;
    if (!cols.empty()) {
      cols += ',';
      marks += ',';
    }
    cols += detail::Quote(t.columns[i].name);
    marks += '?';
    args.push_back(detail::ToDb(rec, map.fields[i]));
  }
  auto r = db.Exec("INSERT INTO " + detail::Quote(t.name) + " (" + cols + ") VALUES (" + marks + ")", args);
  if (!r) return std::unexpected(r.error());
  if (skip_key) rec.*std::get<int64_t R::*>(map.fields[static_cast<size_t>(map.key)]) = r->last_insert_id;
  return {};
}

template <typename R>
DbStatus Save(Db& db, const RecordMap<R>& map, R& rec) {
  if (detail::KeyIsZero(map, rec)) return Insert(db, map, rec);
  // One statement, so a concurrent save of the same key cannot slip in between.
  const TableSchema& t = *map.table;
  std::string cols, marks, sets;
  std::vector<DbValue> args;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (!cols.empty()) {
      cols += ',';
      marks += ',';
    }
    cols += detail::Quote(t.columns[i].name);
    marks += '?';
    args.push_back(detail::ToDb(rec, map.fields[i]));
    if (static_cast<int>(i) == map.key) continue;
    if (!sets.empty()) sets += ',';
    sets += detail::Quote(t.columns[i].name) + "=excluded." + detail::Quote(t.columns[i].name);
  }
  auto r = db.Exec("INSERT INTO " + detail::Quote(t.name) + " (" + cols + ") VALUES (" + marks + ") ON CONFLICT (" +
                       detail::Quote(t.primary_key) + ") DO UPDATE SET " + sets,
                   args);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Every column of the row with the record's key, zero values included; nothing is inserted when
// no row has that key. Rows written come back on success.
template <typename R>
std::expected<int64_t, DbError> Overwrite(Db& db, const RecordMap<R>& map, const R& rec) {
  const TableSchema& t = *map.table;
  std::string sets;
  std::vector<DbValue> args;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (static_cast<int>(i) == map.key) continue;
    if (!sets.empty()) sets += ',';
    sets += detail::Quote(t.columns[i].name) + "=?";
    args.push_back(detail::ToDb(rec, map.fields[i]));
  }
  args.push_back(detail::ToDb(rec, map.fields[static_cast<size_t>(map.key)]));
  auto r = db.Exec("UPDATE " + detail::Quote(t.name) + " SET " + sets + " WHERE " + detail::Quote(t.primary_key) + " = ?",
                   args);
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

// Rows written come back on success.
template <typename R>
std::expected<int64_t, DbError> Updates(Db& db, const RecordMap<R>& map, const R& rec, Where where) {
  const TableSchema& t = *map.table;
  std::string sets;
  std::vector<DbValue> args;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (static_cast<int>(i) == map.key || detail::IsZero(rec, map.fields[i])) continue;
    if (!sets.empty()) sets += ',';
    sets += detail::Quote(t.columns[i].name) + "=?";
    args.push_back(detail::ToDb(rec, map.fields[i]));
  }
  if (sets.empty()) return 0;
  if (!detail::KeyIsZero(map, rec))
    where.And(detail::Quote(t.primary_key) + " = ?", {Arg(detail::ToDb(rec, map.fields[static_cast<size_t>(map.key)]))});
  std::string sql = "UPDATE " + detail::Quote(t.name) + " SET " + sets;
  if (!where.empty()) sql += " WHERE " + where.sql();
  args.insert(args.end(), where.args().begin(), where.args().end());
  auto r = db.Exec(sql, args);
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

// Sets one column of the selected rows; nothing else changes.
std::expected<int64_t, DbError> UpdateColumn(Db& db, const TableSchema& table, std::string_view column,
                                             const Expr& value, const Where& where);

template <typename R>
std::expected<std::vector<R>, DbError> Find(Db& db, const RecordMap<R>& map, const Where& where,
                                            std::string_view order = {}, int64_t limit = -1, int64_t offset = 0) {
  std::vector<R> out;
  DbError row_error;
  std::vector<DbValue> args = where.args();
  std::string sql = detail::SelectSql(*map.table, where, order, limit, offset, args);
  auto q = db.Query(sql, args, [&](const DbRow& row) {
    if (!row_error.message.empty()) return;
    auto rec = detail::FromRow(map, row);
    if (rec) out.push_back(std::move(*rec));
    else row_error = std::move(rec.error());
  });
  if (!q) return std::unexpected(q.error());
  if (!row_error.message.empty()) return std::unexpected(std::move(row_error));
  return out;
}

template <typename R>
std::expected<R, DbError> First(Db& db, const RecordMap<R>& map, const Where& where) {
  auto rows = Find(db, map, where, detail::Quote(map.table->first_order), 1);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(DbError::RecordNotFound());
  return std::move(rows->front());
}

// Offset paging: reads size + 1 rows from offset; more when the extra row came, and then
// next_page is offset + size, otherwise the offset given.
template <typename R>
std::expected<Page<R>, DbError> FindPage(Db& db, const RecordMap<R>& map, const Where& where, std::string_view order,
                                         int64_t offset, int64_t size) {
  auto rows = Find(db, map, where, order, size + 1, offset);
  if (!rows) return std::unexpected(rows.error());
  Page<R> page;
  page.next_page = offset;
  if (static_cast<int64_t>(rows->size()) > size) {
    rows->resize(static_cast<size_t>(size));
    page.more = true;
    page.next_page = offset + size;
  }
  page.list = std::move(*rows);
  return page;
}

std::expected<int64_t, DbError> Count(Db& db, const TableSchema& table, const Where& where);
// Rows deleted come back on success.
std::expected<int64_t, DbError> Delete(Db& db, const TableSchema& table, const Where& where);

}  // namespace velmora::records
