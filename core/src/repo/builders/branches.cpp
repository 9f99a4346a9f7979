// BranchBuilder and BranchesBuilder: a new branch is one check-in that copies its source's files.
#include "zelk_quarvel/repo/builders/branches.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "../database_refs.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {

namespace {

Result<std::string> resolve_source(const Repository& repo, const BranchSource& source) {
  switch (source.kind) {
    case BranchSource::Kind::Branch: {
      Result<CheckIn> tip = repo.branch_tip_internal(source.name);
      if (!tip) return tip.error();
      return std::move(tip->hash);
    }
    case BranchSource::Kind::Tag: return repo.get_tag_checkin_internal(source.name);
    case BranchSource::Kind::Commit: return source.name;
  }
  return ZelkQuarvelError::invalid_artifact("unknown branch source");
}

// The content of every listed path. A path listed twice maps to the content of its first entry, as a
// read by path would give.
Result<std::map<std::string, StoredFile, std::less<>>> read_contents(const Repository& repo,
                                                                     const std::vector<FileInfo>& files) {
  std::map<std::string, StoredFile, std::less<>> contents;
  for (const FileInfo& file : files) {
    if (contents.contains(file.name)) continue;
    Result<StoredFile> stored = repo.file_content(file.hash);
    if (!stored) return stored.error();
    contents.emplace(file.name, std::move(*stored));
  }
  return contents;
}

}  // namespace

BranchBuilder& BranchBuilder::from_branch(std::string_view branch) & {
  source_ = BranchSource{BranchSource::Kind::Branch, std::string(branch)};
  return *this;
}
BranchBuilder&& BranchBuilder::from_branch(std::string_view branch) && {
  return std::move(from_branch(branch));
}
BranchBuilder& BranchBuilder::from_tag(std::string_view tag) & {
  source_ = BranchSource{BranchSource::Kind::Tag, std::string(tag)};
  return *this;
}
BranchBuilder&& BranchBuilder::from_tag(std::string_view tag) && { return std::move(from_tag(tag)); }
BranchBuilder& BranchBuilder::from_commit(std::string_view hash) & {
  source_ = BranchSource{BranchSource::Kind::Commit, std::string(hash)};
  return *this;
}
BranchBuilder&& BranchBuilder::from_commit(std::string_view hash) && { return std::move(from_commit(hash)); }
BranchBuilder& BranchBuilder::author(std::string_view name) & {
  author_ = std::string(name);
  return *this;
}
BranchBuilder&& BranchBuilder::author(std::string_view name) && { return std::move(author(name)); }

Result<std::string> BranchBuilder::execute() const {
  if (!author_) return ZelkQuarvelError::invalid_artifact("branch author is required");
  if (!source_) {
    return ZelkQuarvelError::invalid_artifact(
        "branch source is required (use from_branch, from_tag, or from_commit)");
  }
  // From the source lookup until the check-in is written, so that no edit lands on the source branch
  // or on this name in between.
  std::unique_lock<std::mutex> edit_lock = repo_->lock_edits();
  // The source's lookup, listing and contents on one connection in one read transaction, so SQLite
  // takes its file lock once; the session ends before the check-in, which cannot begin inside it.
  std::optional<ReadSession> session;
  session.emplace();
  repo_->db().begin_read_session(*session);
  Result<std::string> source_hash = resolve_source(*repo_, *source_);
  if (!source_hash) return source_hash.error();
  Result<std::vector<FileInfo>> files = repo_->list_files_internal(*source_hash);
  if (!files) return files.error();
  Result<std::map<std::string, StoredFile, std::less<>>> contents = read_contents(*repo_, *files);
  if (!contents) return contents.error();
  session.reset();

  // Each path with the content its name reads back as: the first entry of a name listed twice.
  std::vector<CommitFile> list;
  list.reserve(files->size());
  std::set<std::string_view> listed;
  for (const FileInfo& file : *files) {
    const StoredFile& stored = contents->find(file.name)->second;
    // The first entry of a name is the one its content was read by, so its hash and record go along.
    if (listed.insert(file.name).second) {
      list.push_back({file.name, *stored.content, file.hash, stored.rid});
    } else {
      list.push_back({file.name, *stored.content, {}, 0});
    }
  }
  const std::string message = "Create new branch named \"" + name_ + "\"";
  return repo_->commit_files_internal(list, message, *author_, std::string_view(*source_hash),
                                std::string_view(name_));
}

Result<BranchRef> BranchesBuilder::get(std::string_view name) const {
  Result<CheckIn> tip = repo_->branch_tip_internal(name);
  if (!tip) return tip.error();
  return BranchRef(*repo_, name);
}

Result<std::vector<std::string>> BranchesBuilder::list() const { return list_symbolic_names(repo_->db()); }

BranchesBuilder Repository::branches() const { return BranchesBuilder(*this); }

}  // namespace zq
