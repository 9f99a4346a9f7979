// CommitBuilder: argument collection and validation in front of the check-in writer.
#include "zelk_quarvel/repo/builders/commit.h"

#include "zelk_quarvel/repo/repository.h"

namespace zq {

// Collects the parts of one check-in and passes them to the repository's commit_internal once
// message and author are set. Setters copy their arguments, so the caller's strings need not
// outlive the call; a repeated setter replaces the earlier value, while file() appends. Each
// setter's form for temporaries calls the form for named builders and moves the result on, so a
// chain can be written in one expression.
CommitBuilder& CommitBuilder::file(std::string_view path, std::string_view content) & {
  files_.emplace_back(std::string(path), std::string(content));
  return *this;
}
CommitBuilder&& CommitBuilder::file(std::string_view path, std::string_view content) && {
  return std::move(file(path, content));
}
CommitBuilder& CommitBuilder::message(std::string_view text) & {
  message_ = std::string(text);
  return *this;
}
CommitBuilder&& CommitBuilder::message(std::string_view text) && { return std::move(message(text)); }
CommitBuilder& CommitBuilder::author(std::string_view name) & {
  author_ = std::string(name);
  return *this;
}
CommitBuilder&& CommitBuilder::author(std::string_view name) && { return std::move(author(name)); }
CommitBuilder& CommitBuilder::parent(std::string_view hash) & {
  parent_ = std::string(hash);
  return *this;
}
CommitBuilder&& CommitBuilder::parent(std::string_view hash) && { return std::move(parent(hash)); }
CommitBuilder& CommitBuilder::branch(std::string_view name) & {
  branch_ = std::string(name);
  return *this;
}
CommitBuilder&& CommitBuilder::branch(std::string_view name) && { return std::move(branch(name)); }
// Writes the same field as branch(), so the later call wins: branch("dev").initial() commits to
// trunk.
CommitBuilder& CommitBuilder::initial() & {
  branch_ = "trunk";
  return *this;
}
CommitBuilder&& CommitBuilder::initial() && { return std::move(initial()); }

// Reports a missing message before a missing author. Only presence is tested, so an empty string
// passes.
Result<std::string> CommitBuilder::execute() const {
  if (!message_) return ZelkQuarvelError::invalid_artifact("commit message is required");
  if (!author_) return ZelkQuarvelError::invalid_artifact("commit author is required");
  FileList files;
  files.reserve(files_.size());
  for (const auto& [path, content] : files_) files.emplace_back(path, content);
  // Stays empty when no parent was set; otherwise it views this builder's own string, which
  // outlives the call.
  std::optional<std::string_view> parent;
  if (parent_) parent = *parent_;
  std::optional<std::string_view> branch;
  if (branch_) branch = *branch_;
  return repo_->commit_internal(files, *message_, *author_, parent, branch);
}

}  // namespace zq
