// FilesBuilder and FileQuery: reading the file tree of a check-in named by trunk, branch, tag or hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

class Repository;
struct FileInfo;

// Which check-in a query reads. Borrows the repository, which must outlive it.
class FileQuery {
 public:
  enum class TargetKind { Trunk, Branch, Tag, Commit };

  static FileQuery trunk(const Repository& repo);
  static FileQuery branch(const Repository& repo, std::string_view name);
  static FileQuery tag(const Repository& repo, std::string_view name);
  static FileQuery commit(const Repository& repo, std::string_view hash);

  // Keeps only the direct children of `path` ("" and "/" mean the root); replaces an earlier filter.
  FileQuery& in_dir(std::string_view path) &;
  FileQuery&& in_dir(std::string_view path) &&;

  // The target check-in's hash. A branch or tag without check-ins gives the Database "no rows" error;
  // a commit target is returned as given, without a lookup.
  Result<std::string> resolve_hash() const;
  // ArtifactNotFound "file: " + path when the check-in has no such file (exact match).
  Result<std::string> read(std::string_view path) const;
  Result<std::vector<FileInfo>> list() const;
  // Sorted, distinct names of the immediate subdirectories of `path`.
  Result<std::vector<std::string>> subdirs(std::string_view path) const;

 private:
  FileQuery(const Repository& repo, TargetKind kind, std::string_view name)
      : repo_(&repo), kind_(kind), name_(name) {}

  const Repository* repo_;
  TargetKind kind_;
  std::string name_;  // branch, tag or hash; empty for trunk
  std::optional<std::string> directory_;
};

class FilesBuilder {
 public:
  explicit FilesBuilder(const Repository& repo) : repo_(&repo) {}
  FileQuery on_branch(std::string_view name) const { return FileQuery::branch(*repo_, name); }
  FileQuery on_trunk() const { return FileQuery::trunk(*repo_); }

 private:
  const Repository* repo_;
};

}  // namespace zq
