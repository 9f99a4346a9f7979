// Test helper: runs a query through a Database and returns every row as texts ("NULL" for NULL).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/repo/database.h"

namespace zq::testing {

using Rows = std::vector<std::vector<std::string>>;

// Reads the first `columns` columns of every row.
Rows query(const Database& db, std::string_view sql, int columns = 1);
// The single value of a one-row query.
std::string query_value(const Database& db, std::string_view sql);
// The number of rows of `table`.
int count_rows(const Database& db, std::string_view table);

}  // namespace zq::testing
