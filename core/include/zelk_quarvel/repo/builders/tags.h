// TagsBuilder and TagBuilder: naming a check-in with a tag, looking a tag up and listing tags.
// Removing a tag is Database::delete_tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

class Repository;

// The check-in a new tag names.
struct TagSource {
  enum class Kind { Branch, Commit };
  Kind kind;
  std::string name;  // a branch name or a check-in hash
};

// Collects the arguments of one tagging; `execute` writes it. Dropped without `execute`, it has no
// effect. Borrows the repository, which must outlive it.
class TagBuilder {
 public:
  TagBuilder(const Repository& repo, std::string_view name) : repo_(&repo), name_(name) {}

  // Tag the tip of a branch ("trunk" for the trunk tip); replaces an earlier source.
  TagBuilder& at_branch(std::string_view branch) &;
  TagBuilder&& at_branch(std::string_view branch) &&;
  // Tag this check-in (full or abbreviated hash).
  TagBuilder& at_commit(std::string_view hash) &;
  TagBuilder&& at_commit(std::string_view hash) &&;
  TagBuilder& author(std::string_view name) &;
  TagBuilder&& author(std::string_view name) &&;

  // Stores a tag control artifact (D, T "+sym-<name> <check-in hash>", U and Z cards), a timeline
  // event of type "g" ("Add tag <name>") and the assignment of the name to the check-in (tag type 1),
  // and returns the artifact's hash. The newest tagging of a name wins; retagging is not refused.
  // InvalidArtifact "tag author is required", then "tag source is required (use at_branch or
  // at_commit)", then "tag name must not be empty" / "tag name must not contain white space or
  // control characters", before anything is read. An unknown branch gives the Database "no rows"
  // error, an unknown or ambiguous hash ArtifactNotFound / AmbiguousHash; nothing is written then.
  // The writes run one by one: a failure among them leaves what was written before it.
  Result<std::string> execute() const;

 private:
  const Repository* repo_;
  std::optional<TagSource> source_;
  std::string name_;
  std::optional<std::string> author_;
};

// A tag that names a check-in. Borrows the repository.
class TagRef {
 public:
  TagRef(const Repository& repo, std::string_view name) : repo_(&repo), name_(name) {}
  const std::string& name() const { return name_; }
  const Repository& repository() const { return *repo_; }

 private:
  const Repository* repo_;
  std::string name_;
};

class TagsBuilder {
 public:
  explicit TagsBuilder(const Repository& repo) : repo_(&repo) {}

  // A builder for the tag `name`, without source and author.
  TagBuilder create(std::string_view name) const { return TagBuilder(*repo_, name); }
  // The tag when some check-in carries it; otherwise the lookup's Database "no rows" error.
  Result<TagRef> get(std::string_view name) const;
  // Every symbolic name that is not a branch's name, ascending.
  Result<std::vector<std::string>> list() const;

 private:
  const Repository* repo_;
};

}  // namespace zq
