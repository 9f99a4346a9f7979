// BranchesBuilder and BranchBuilder: creating a branch from a branch tip, a tag or a check-in, looking
// a branch up and listing the symbolic names. Closing a branch is Database::delete_branch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

class Repository;

// Where a new branch starts.
struct BranchSource {
  enum class Kind { Branch, Tag, Commit };
  Kind kind;
  std::string name;  // a branch name, a tag name or a check-in hash
};

// Collects the arguments of one branch creation; `execute` writes the branch's first check-in, a copy
// of the source check-in's files with the source as parent. Dropped without `execute`, it has no
// effect. Borrows the repository, which must outlive it.
class BranchBuilder {
 public:
  BranchBuilder(const Repository& repo, std::string_view name) : repo_(&repo), name_(name) {}

  // Start at the tip of a branch ("trunk" for the trunk tip); replaces an earlier source.
  BranchBuilder& from_branch(std::string_view branch) &;
  BranchBuilder&& from_branch(std::string_view branch) &&;
  // Start at the check-in the tag was most recently assigned to.
  BranchBuilder& from_tag(std::string_view tag) &;
  BranchBuilder&& from_tag(std::string_view tag) &&;
  // Start at this check-in (full or abbreviated hash; not looked up before its files are read).
  BranchBuilder& from_commit(std::string_view hash) &;
  BranchBuilder&& from_commit(std::string_view hash) &&;
  BranchBuilder& author(std::string_view name) &;
  BranchBuilder&& author(std::string_view name) &&;

  // The hash of the branch's first check-in, commented "Create new branch named \"<name>\"".
  // InvalidArtifact "branch author is required", then "branch source is required (use from_branch,
  // from_tag, or from_commit)", before anything is read. An unknown source branch or tag gives the
  // Database "no rows" error; an existing name is not refused (the new check-in becomes its tip).
  // Holds the repository's edit lock from the source lookup until the check-in is written.
  Result<std::string> execute() const;

 private:
  const Repository* repo_;
  std::optional<BranchSource> source_;
  std::string name_;
  std::optional<std::string> author_;
};

// A branch that has at least one check-in. Borrows the repository.
class BranchRef {
 public:
  BranchRef(const Repository& repo, std::string_view name) : repo_(&repo), name_(name) {}
  const std::string& name() const { return name_; }
  const Repository& repository() const { return *repo_; }

 private:
  const Repository* repo_;
  std::string name_;
};

class BranchesBuilder {
 public:
  explicit BranchesBuilder(const Repository& repo) : repo_(&repo) {}

  // A builder for the new branch `name`, without source and author.
  BranchBuilder create(std::string_view name) const { return BranchBuilder(*repo_, name); }
  // The branch when it has a tip; otherwise the tip lookup's error (Database "no rows").
  Result<BranchRef> get(std::string_view name) const;
  // Every symbolic name (tag names included), ascending; a closed branch stays listed.
  Result<std::vector<std::string>> list() const;

 private:
  const Repository* repo_;
};

}  // namespace zq
