/*
 * Builds and runs SQL from table descriptions. Conditions collect their text and bound values side
 * by side, and the statement builders must keep both in the same order, since SQLite binds by
 * position. Identifiers are quoted and values bound, but column types, order clauses and condition
 * fragments enter the text as given, so they must come from the program itself. Migration brings a
 * table to its described shape in one transaction, columns first and then indexes.
 */
#include "store/record_map.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "util/ascii.h"

namespace velmora::records {
namespace detail {

// Doubles a backtick inside the name, so that it cannot end the quoted identifier early.
std::string Quote(std::string_view ident) {
  std::string out = "`";
  for (char c : ident) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// Names the columns in schema order, so a result's column index is also an index into
// table.columns, whatever order the file stores them in.
std::string ColumnList(const TableSchema& table) {
  std::string out;
  for (const auto& c : table.columns) {
    if (!out.empty()) out += ',';
    out += Quote(c.name);
  }
  return out;
}

// The placeholders for limit and offset come last, so args must already hold the values of the
// condition.
std::string SelectSql(const TableSchema& table, const Where& where, std::string_view order, int64_t limit,
                      int64_t offset, std::vector<DbValue>& args) {
  std::string sql = "SELECT " + ColumnList(table) + " FROM " + Quote(table.name);
  if (!where.empty()) sql += " WHERE " + where.sql();
  if (!order.empty()) {
    sql += " ORDER BY ";
    sql += order;
  }
  // SQLite accepts OFFSET only after LIMIT and takes a negative limit as none: limit -1 with
  // offset 20 skips 20 rows and returns the rest.
  if (limit >= 0 || offset > 0) {
    sql += " LIMIT ? OFFSET ?";
    args.push_back(limit);
    args.push_back(std::max<int64_t>(offset, 0));
  }
  return sql;
}

// NULL reads as the zero time, but text that cannot be parsed is an error. The column index must
// follow ColumnList, as the message takes the column's name from it.
std::expected<Time, DbError> ReadTime(const DbRow& row, int col, const TableSchema& table) {
  if (row.IsNull(col)) return Time{};
  std::string_view text = row.Text(col);
  if (auto t = ParseTime(text)) return *t;
  return std::unexpected(DbError{DbError::Kind::kDatabase,
                                 fmt::format("unreadable time \"{}\" in {}.{}", text, table.name,
                                             table.columns[static_cast<size_t>(col)].name)});
}

}  // namespace detail

using detail::Quote;

// Adds one more condition. A list argument widens its placeholder: "id in (?)" with 4 and 9
// becomes "(id in (?,?))" and binds 4, then 9. Question marks are matched to arguments from left
// to right, even inside quoted text.
Where& Where::And(std::string_view fragment, std::initializer_list<Arg> args) {
  std::string expanded;
  auto arg = args.begin();
  for (char c : fragment) {
    if (c != '?' || arg == args.end()) {
      expanded += c;
      continue;
    }
    if (const auto* list = std::get_if<std::vector<int64_t>>(&arg->value_)) {
      // "in (NULL)" is true for no row, so an empty list selects nothing.
      if (list->empty()) expanded += "NULL";
      for (size_t i = 0; i < list->size(); ++i) {
        expanded += i ? ",?" : "?";
        args_.push_back((*list)[i]);
      }
    } else {
      expanded += '?';
      args_.push_back(std::get<DbValue>(arg->value_));
    }
    ++arg;
  }
  if (!sql_.empty()) sql_ += " AND ";
  // The parentheses keep an "or" inside one fragment from mixing with the AND that joins the
  // fragments.
  sql_ += "(" + expanded + ")";
  return *this;
}

std::string CreateTableSql(const TableSchema& table) {
  std::string sql = "CREATE TABLE " + Quote(table.name) + " (";
  bool first = true;
  for (const auto& c : table.columns) {
    if (!first) sql += ',';
    first = false;
    sql += Quote(c.name) + " " + std::string(c.type);
  }
  if (!table.primary_key.empty()) sql += ",PRIMARY KEY (" + Quote(table.primary_key) + ")";
  sql += ")";
  return sql;
}

std::string CreateIndexSql(const TableSchema& table, const IndexDef& index) {
  std::string cols;
  for (auto c : index.columns) {
    if (!cols.empty()) cols += ',';
    cols += Quote(c);
  }
  return "CREATE INDEX " + Quote(index.name) + " ON " + Quote(table.name) + "(" + cols + ")";
}

namespace {

DbStatus Run(DbSession& s, const std::string& sql) {
  auto r = s.Exec(sql);
  if (!r) return std::unexpected(r.error());
  return {};
}

// SQLite cannot change a column's type in place: copy the rows into a table of the right shape.
DbStatus Rebuild(DbSession& s, const TableSchema& table, const std::set<std::string>& existing) {
  TableSchema fresh = table;
  std::string tmp_name = std::string(table.name) + "__rebuild";
  fresh.name = tmp_name;
  std::string common;
  // The same list serves the insert and the select, so values move by name and not by position.
  for (const auto& c : table.columns) {
    if (!existing.contains(std::string(c.name))) continue;
    if (!common.empty()) common += ',';
    common += Quote(c.name);
  }
  if (auto r = Run(s, "DROP TABLE IF EXISTS " + Quote(tmp_name)); !r) return r;
  if (auto r = Run(s, CreateTableSql(fresh)); !r) return r;
  if (!common.empty()) {
    if (auto r = Run(s, "INSERT INTO " + Quote(tmp_name) + " (" + common + ") SELECT " + common + " FROM " +
                            Quote(table.name));
        !r)
      return r;
  }
  // This also drops the table's indexes; Migrate creates them again afterwards.
  if (auto r = Run(s, "DROP TABLE " + Quote(table.name)); !r) return r;
  return Run(s, "ALTER TABLE " + Quote(tmp_name) + " RENAME TO " + Quote(table.name));
}

}  // namespace

// Creates the table, rebuilds it or adds the missing columns, then adds the missing indexes. A
// table that already fits is left as it is, so it can run repeatedly.
DbStatus Migrate(Db& db, const TableSchema& table) {
  return db.Transaction([&](DbSession& s) -> DbStatus {
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<DbValue> name{std::string(table.name)};
    auto listed = s.Query("SELECT name, type FROM pragma_table_info(?)", name, [&](const DbRow& row) {
      columns.emplace_back(row.Text(0), row.Text(1));
    });
    if (!listed) return listed;
    if (columns.empty()) {
      if (auto r = Run(s, CreateTableSql(table)); !r) return r;
    } else {
      std::set<std::string> existing;
      bool retype = false;
      for (const auto& [n, type] : columns) {
        existing.insert(n);
        for (const auto& c : table.columns)
          if (c.name == n && !IEquals(c.type, type)) retype = true;
      }
      // One differing type is enough for a rebuild, which brings in the missing columns too.
      if (retype) {
        if (auto r = Rebuild(s, table, existing); !r) return r;
      } else {
        for (const auto& c : table.columns) {
          if (existing.contains(std::string(c.name))) continue;
          // SQLite puts an added column at the end, so the stored order can differ from the
          // schema's.
          if (auto r = Run(s, "ALTER TABLE " + Quote(table.name) + " ADD " + Quote(c.name) + " " + std::string(c.type));
              !r)
            return r;
        }
      }
    }
    // Read only now, because a rebuild has removed the old indexes and they must count as missing.
    std::set<std::string> indexes;
    auto listed_idx = s.Query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", name,
                              [&](const DbRow& row) { indexes.emplace(row.Text(0)); });
    if (!listed_idx) return listed_idx;
    for (const auto& idx : table.indexes) {
      // Indexes are compared by name alone, so a changed definition takes effect only under a new
      // name.
      if (indexes.contains(std::string(idx.name))) continue;
      if (auto r = Run(s, CreateIndexSql(table, idx)); !r) return r;
    }
    return {};
  });
}

// The value is an SQL expression with its own arguments, so it can refer to the row's present
// columns. An empty condition updates every row.
std::expected<int64_t, DbError> UpdateColumn(Db& db, const TableSchema& table, std::string_view column,
                                             const Expr& value, const Where& where) {
  std::string sql = "UPDATE " + Quote(table.name) + " SET " + Quote(column) + "=" + value.sql;
  std::vector<DbValue> args = value.args;
  if (!where.empty()) sql += " WHERE " + where.sql();
  // SET stands before WHERE in the text, so the value's arguments go first: "n + ?" with 1 and "id
  // = ?" with 7 bind 1, then 7.
  args.insert(args.end(), where.args().begin(), where.args().end());
  auto r = db.Exec(sql, args);
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

std::expected<int64_t, DbError> Count(Db& db, const TableSchema& table, const Where& where) {
  std::string sql = "SELECT count(*) FROM " + Quote(table.name);
  if (!where.empty()) sql += " WHERE " + where.sql();
  int64_t n = 0;
  // A count without grouping gives exactly one row, 0 when nothing matches.
  auto q = db.Query(sql, where.args(), [&](const DbRow& row) { n = row.Int(0); });
  if (!q) return std::unexpected(q.error());
  return n;
}

// Returns the number of rows removed; an empty condition empties the table.
std::expected<int64_t, DbError> Delete(Db& db, const TableSchema& table, const Where& where) {
  std::string sql = "DELETE FROM " + Quote(table.name);
  if (!where.empty()) sql += " WHERE " + where.sql();
  auto r = db.Exec(sql, where.args());
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

}  // namespace velmora::records
