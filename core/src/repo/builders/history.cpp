// HistoryQuery: a branch's check-in events from the timeline, completed from their manifests.
#include "zelk_quarvel/repo/builders/history.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "../database_refs.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/artifact/manifest.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {

namespace {

// The newest check-in events first. Walking the time index backwards and probing each event for the
// branch's tag stops after `max_rows` matches, so a listing costs about what it returns, however long
// the branch is; the (mtime, objid) order of that index is exactly the listing's order, so no sort is
// needed. A branch whose check-ins are all old makes the walk pass over the newer events of other
// branches, each with one index probe.
constexpr std::string_view select_branch_events =
    "SELECT objid, (SELECT uuid FROM blob WHERE rid = objid), user, comment\n"
    "               FROM event\n"
    "               WHERE type = 'ci'\n"
    "               AND EXISTS (SELECT 1 FROM tagxref WHERE tagxref.rid = event.objid\n"
    "                           AND tagxref.tagid = ?1 AND tagxref.tagtype > 0)\n"
    "               ORDER BY mtime DESC, objid DESC\n"
    "               LIMIT ?2";

// The check-in events of `branch` (those carrying "sym-" + branch with a positive tag type), newest
// first by event time, ties by the larger record id; at most `max_rows`. Rows whose hash, user or
// comment cannot be read as text (a check-in whose blob row is missing) are left out.
Result<std::vector<CheckInEvent>> branch_events(const Database& db, std::string_view branch,
                                                std::int64_t max_rows) {
  std::vector<CheckInEvent> events;
  if (max_rows <= 0) return events;
  Result<PooledConnection> conn = db.connection();
  if (!conn) return conn.error();

  // A name without its tag has no check-ins; finding that out first spares the walk over every event.
  std::int64_t tagid = 0;
  {
    Result<Statement> find = (*conn)->prepare("SELECT tagid FROM tag WHERE tagname = ?1");
    if (!find) return find.error();
    if (Status s = find->bind(1, "sym-" + std::string(branch)); !s) return s.error();
    Result<bool> row = find->step();
    if (!row) return row.error();
    if (!*row || find->column_type(0) != ColumnType::Integer) return events;
    tagid = find->column_int64(0);
  }

  Result<Statement> statement = (*conn)->prepare(select_branch_events);
  if (!statement) return statement.error();
  if (Status s = statement->bind(1, tagid); !s) return s.error();
  if (Status s = statement->bind(2, max_rows); !s) return s.error();
  for (;;) {
    Result<bool> row = statement->step();
    if (!row) return row.error();
    if (!*row) return events;
    if (statement->column_type(0) != ColumnType::Integer || statement->column_type(1) != ColumnType::Text ||
        statement->column_type(2) != ColumnType::Text || statement->column_type(3) != ColumnType::Text) {
      continue;
    }
    events.push_back({statement->column_int64(0), statement->column_text(1), statement->column_text(2),
                      statement->column_text(3)});
  }
}

}  // namespace

HistoryQuery& HistoryQuery::limit(std::uint64_t n) & {
  limit_ = n;
  return *this;
}
HistoryQuery&& HistoryQuery::limit(std::uint64_t n) && { return std::move(limit(n)); }

Result<std::vector<CheckIn>> HistoryQuery::list() const {
  const std::uint64_t n = limit_.value_or(default_limit);
  constexpr std::uint64_t max_rows = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t fetched = static_cast<std::int64_t>(std::min(n, max_rows / 2) * 2);

  // One connection and one read transaction for the event query and every manifest read: SQLite
  // then takes its file lock once for the whole listing instead of once per statement, and the
  // events and manifests come from the same state of the repository.
  ReadSession session;
  repo_->db().begin_read_session(session);
  Result<std::vector<CheckInEvent>> events = branch_events(repo_->db(), branch_, fetched);
  if (!events) return events.error();

  std::vector<CheckIn> checkins;
  checkins.reserve(events->size());
  for (CheckInEvent& event : *events) {
    Result<std::string> content = get_artifact_content(repo_->db(), event.rid);
    if (!content) return content.error();
    Result<Manifest> manifest = parse_manifest(*content);
    if (!manifest) return manifest.error();
    CheckIn checkin;
    checkin.hash = std::move(event.hash);
    checkin.timestamp = std::move(manifest->date);
    checkin.author = std::move(event.user);
    checkin.message = std::move(event.comment);
    checkin.parents = std::move(manifest->parents);
    checkin.rid = event.rid;
    checkins.push_back(std::move(checkin));
  }
  if (checkins.size() > n) checkins.resize(static_cast<std::size_t>(n));
  return checkins;
}

HistoryBuilder Repository::history() const { return HistoryBuilder(*this); }

}  // namespace zq
