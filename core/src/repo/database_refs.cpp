// Branch and tag bookkeeping on the database: closing a branch, removing a symbolic name, and the
// read queries over names, branch events and check-in times.
#include "database_refs.h"

#include <optional>

namespace zq {

namespace {

constexpr std::string_view select_symbolic_names =
    "SELECT DISTINCT substr(tagname, 5) FROM tag WHERE tagname LIKE 'sym-%' ORDER BY tagname";

// A NULL "branch" value would make NOT IN yield no row at all, so such values are left out.
constexpr std::string_view select_tag_names =
    "SELECT DISTINCT substr(tagname, 5) FROM tag WHERE tagname LIKE 'sym-%'\n"
    "             AND substr(tagname, 5) NOT IN (SELECT value FROM tagxref WHERE tagid IN\n"
    "             (SELECT tagid FROM tag WHERE tagname = 'branch') AND value IS NOT NULL)\n"
    "             ORDER BY 1";

// Runs `statement` to its end.
Status run_to_end(Statement& statement) {
  for (;;) {
    Result<bool> row = statement.step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

// Every first-column text of a query without parameters.
Result<std::vector<std::string>> texts_of(const Database& db, std::string_view sql) {
  Result<PooledConnection> conn = db.connection();
  if (!conn) return conn.error();
  Result<Statement> statement = (*conn)->prepare(sql);
  if (!statement) return statement.error();
  std::vector<std::string> texts;
  for (;;) {
    Result<bool> row = statement->step();
    if (!row) return row.error();
    if (!*row) return texts;
    texts.push_back(statement->column_text(0));
  }
}

}  // namespace

double julian_day_of(std::chrono::system_clock::time_point moment) {
  const double seconds = std::chrono::duration<double>(moment.time_since_epoch()).count();
  return seconds / 86400.0 + 2440587.5;
}

Result<std::vector<std::string>> list_symbolic_names(const Database& db) {
  return texts_of(db, select_symbolic_names);
}

Result<std::vector<std::string>> list_tag_names(const Database& db) { return texts_of(db, select_tag_names); }

Result<double> get_checkin_mtime(const Database& db, std::int64_t rid) {
  Result<PooledConnection> conn = db.connection();
  if (!conn) return conn.error();
  Result<Statement> statement = (*conn)->prepare("SELECT mtime FROM event WHERE objid = ?1 AND type = 'ci'");
  if (!statement) return statement.error();
  if (Status s = statement->bind(1, rid); !s) return s.error();
  Result<bool> row = statement->step();
  if (!row) return row.error();
  const ColumnType type = *row ? statement->column_type(0) : ColumnType::Null;
  if (type != ColumnType::Real && type != ColumnType::Integer) return ZelkQuarvelError::no_rows();
  return statement->column_double(0);
}

Status Database::delete_branch(std::string_view branch) const {
  // Several writes, held together: no check-in opens its transaction between them, and statements of
  // other threads on this handle wait until they are all done.
  WriteLock write_lock = lock_writes();
  Result<std::int64_t> tip = get_branch_tip(branch);
  if (!tip) return tip.error();
  const double now = julian_day_of(std::chrono::system_clock::now());
  Result<std::int64_t> closed = get_or_create_tag("closed");
  if (!closed) return closed.error();
  return insert_tagxref(*closed, 2, *tip, std::nullopt, now);
}

Status Database::delete_tag(std::string_view tag) const {
  WriteLock write_lock = lock_writes();
  Result<PooledConnection> conn = connection();
  if (!conn) return conn.error();
  const std::string tagname = "sym-" + std::string(tag);
  std::optional<std::int64_t> tagid;
  {
    Result<Statement> find = (*conn)->prepare("SELECT tagid FROM tag WHERE tagname = ?1");
    if (find && find->bind(1, tagname)) {
      Result<bool> row = find->step();
      if (row && *row && find->column_type(0) == ColumnType::Integer) tagid = find->column_int64(0);
    }
  }
  if (!tagid) return ZelkQuarvelError::artifact_not_found("tag: " + std::string(tag));

  for (std::string_view sql : {"DELETE FROM tagxref WHERE tagid = ?1", "DELETE FROM tag WHERE tagid = ?1"}) {
    Result<Statement> statement = (*conn)->prepare(sql);
    Status done = statement ? statement->bind(1, *tagid) : Status(statement.error());
    if (done) done = run_to_end(*statement);
    if (!done) return ZelkQuarvelError::invalid_artifact(done.error().message());
  }
  return {};
}

}  // namespace zq
