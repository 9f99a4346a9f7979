// HistoryBuilder and HistoryQuery: the newest check-ins of one branch, newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

class Repository;
struct CheckIn;

// One history listing. Borrows the repository, which must outlive it.
class HistoryQuery {
 public:
  static constexpr std::uint64_t default_limit = 100;

  HistoryQuery(const Repository& repo, std::string_view branch) : repo_(&repo), branch_(branch) {}

  // At most `n` check-ins (default 100); replaces an earlier limit.
  HistoryQuery& limit(std::uint64_t n) &;
  HistoryQuery&& limit(std::uint64_t n) &&;

  // The check-ins of the branch (those carrying its "sym-" tag with a positive tag type), newest
  // first by event time, ties by the larger record id, so the first one is the branch tip. Each has
  // its hash, the D card text as timestamp, the event's user and comment as author and message, the
  // P cards as parents, no branch and its record id. A branch without check-ins gives an empty list.
  // Up to twice the limit of the newest check-ins are read and parsed; any of them that cannot be
  // gives its error and no list. Pool / Database errors come back as they are.
  Result<std::vector<CheckIn>> list() const;

 private:
  const Repository* repo_;
  std::optional<std::uint64_t> limit_;
  std::string branch_;
};

class HistoryBuilder {
 public:
  explicit HistoryBuilder(const Repository& repo) : repo_(&repo) {}
  HistoryQuery on_trunk() const { return HistoryQuery(*repo_, "trunk"); }
  HistoryQuery on_branch(std::string_view name) const { return HistoryQuery(*repo_, name); }

 private:
  const Repository* repo_;
};

}  // namespace zq
