// CommitBuilder: writes one whole check-in from an explicit list of files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

class Repository;

// Collects the arguments of one check-in; `execute` writes it. Dropped without `execute`, it has no
// effect. Borrows the repository, which must outlive it.
class CommitBuilder {
 public:
  explicit CommitBuilder(const Repository& repo) : repo_(&repo) {}

  // Appends one file of the complete file set (copied; not checked or normalised).
  CommitBuilder& file(std::string_view path, std::string_view content) &;
  CommitBuilder&& file(std::string_view path, std::string_view content) &&;
  CommitBuilder& message(std::string_view text) &;
  CommitBuilder&& message(std::string_view text) &&;
  CommitBuilder& author(std::string_view name) &;
  CommitBuilder&& author(std::string_view name) &&;
  CommitBuilder& parent(std::string_view hash) &;
  CommitBuilder&& parent(std::string_view hash) &&;
  CommitBuilder& branch(std::string_view name) &;
  CommitBuilder&& branch(std::string_view name) &&;
  // A check-in without parent on trunk (replaces an earlier branch).
  CommitBuilder& initial() &;
  CommitBuilder&& initial() &&;

  // The new check-in's hash. InvalidArtifact "commit message is required" /
  // "commit author is required" before anything is written.
  Result<std::string> execute() const;

 private:
  const Repository* repo_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::optional<std::string> message_;
  std::optional<std::string> author_;
  std::optional<std::string> parent_;
  std::optional<std::string> branch_;
};

}  // namespace zq
