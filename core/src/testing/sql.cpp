/*
 * Runs SQL for tests on a connection taken from the Database and turns the result rows into text.
 * query() does the stepping, and the single-value and counting helpers build on it. Errors are
 * recorded as test failures rather than returned, so the calling test continues with whatever rows
 * were read before the error.
 */
#include "testing/sql.h"

#include <gtest/gtest.h>

namespace zq::testing {

Rows query(const Database& db, std::string_view sql, int columns) {
  Rows rows;
  Result<PooledConnection> conn = db.connection();
  if (!conn) {
    ADD_FAILURE() << conn.error().display();
    return rows;
  }
  Result<Statement> stmt = (*conn)->prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().display() << " in " << sql;
    return rows;
  }
  while (true) {
    Result<bool> row = stmt->step();
    if (!row) {
      ADD_FAILURE() << row.error().display() << " in " << sql;
      break;
    }
    if (!*row) break;
    std::vector<std::string> values;
    for (int i = 0; i < columns; ++i) values.push_back(stmt->column_is_null(i) ? "NULL" : stmt->column_text(i));
    rows.push_back(std::move(values));
  }
  return rows;
}

std::string query_value(const Database& db, std::string_view sql) {
  Rows rows = query(db, sql);
  if (rows.size() != 1) {
    ADD_FAILURE() << "expected one row from " << sql;
    return {};
  }
  return rows[0][0];
}

int count_rows(const Database& db, std::string_view table) {
  // The name is pasted into the SQL unquoted, so pass a plain table name.
  return std::stoi(query_value(db, "SELECT COUNT(*) FROM " + std::string(table)));
}

}  // namespace zq::testing
