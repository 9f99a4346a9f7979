// Queries over the symbolic names (branches and tags), a branch's check-in events and check-in
// times, for the branch, tag, history and merge builders. Each takes one pooled connection of `db`
// for its duration and fails with Pool ("Failed to get connection from pool: " + reason) when none
// is free within the pool's wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/error.h"
#include "zelk_quarvel/repo/database.h"

namespace zq {

// One check-in event as the timeline holds it.
struct CheckInEvent {
  std::int64_t rid = 0;
  std::string hash;
  std::string user;
  std::string comment;
};

// The Julian day number of a moment: seconds since 1970-01-01T00:00:00 UTC / 86400 + 2440587.5,
// fractions of a second included.
double julian_day_of(std::chrono::system_clock::time_point moment);

// Every name that has a "sym-" tag (branches and tags alike), without the prefix, ascending by the
// tag name. Database on an SQL failure.
Result<std::vector<std::string>> list_symbolic_names(const Database& db);

// Every "sym-" name that is never the value of a "branch" assignment, ascending by name.
Result<std::vector<std::string>> list_tag_names(const Database& db);

// The event time (a Julian day number) of check-in `rid`; the Database "no rows" error when it has no
// check-in event or the time is not a number.
Result<double> get_checkin_mtime(const Database& db, std::int64_t rid);

}  // namespace zq
