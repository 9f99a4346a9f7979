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

HistoryQuery& HistoryQuery::limit(std::uint64_t n) & {
  limit_ = n;
  return *this;
}
HistoryQuery&& HistoryQuery::limit(std::uint64_t n) && { return std::move(limit(n)); }

Result<std::vector<CheckIn>> HistoryQuery::list() const {
  const std::uint64_t n = limit_.value_or(default_limit);
  constexpr std::uint64_t max_rows = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t fetched = static_cast<std::int64_t>(std::min(n, max_rows / 2) * 2);

  // The rows are collected first, so their connection is free again before the manifests are read.
  Result<std::vector<CheckInEvent>> events = list_branch_events(repo_->db(), branch_, fetched);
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
