// FileQuery: target resolution, file reads, directory listings.
#include "zelk_quarvel/repo/builders/files.h"

#include <algorithm>

#include "zelk_quarvel/artifact/manifest.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {

namespace {

std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

FileQuery FileQuery::trunk(const Repository& repo) { return FileQuery(repo, TargetKind::Trunk, {}); }
FileQuery FileQuery::branch(const Repository& repo, std::string_view name) {
  return FileQuery(repo, TargetKind::Branch, name);
}
FileQuery FileQuery::tag(const Repository& repo, std::string_view name) {
  return FileQuery(repo, TargetKind::Tag, name);
}
FileQuery FileQuery::commit(const Repository& repo, std::string_view hash) {
  return FileQuery(repo, TargetKind::Commit, hash);
}

FileQuery& FileQuery::in_dir(std::string_view path) & {
  directory_ = std::string(path);
  return *this;
}
FileQuery&& FileQuery::in_dir(std::string_view path) && { return std::move(in_dir(path)); }

Result<std::string> FileQuery::resolve_hash() const {
  const Database& db = repo_->db();
  switch (kind_) {
    case TargetKind::Trunk:
    case TargetKind::Branch: {
      Result<int64_t> tip = kind_ == TargetKind::Trunk ? db.get_trunk_tip() : db.get_branch_tip(name_);
      if (!tip) return tip.error();
      return db.get_hash_by_rid(*tip);
    }
    case TargetKind::Tag: return repo_->get_tag_checkin_internal(name_);
    case TargetKind::Commit: return name_;
  }
  return ZelkQuarvelError::invalid_artifact("unknown query target");
}

Result<std::string> FileQuery::read(std::string_view path) const {
  if (kind_ == TargetKind::Trunk || kind_ == TargetKind::Branch) {
    const Database& db = repo_->db();
    // The tip is the one statement a file read often needs: its manifest and the file's content are
    // mostly cached (what a record holds never changes). A read session, which keeps the connection
    // for its whole life, is begun only for the reads that may follow.
    Result<int64_t> tip = kind_ == TargetKind::Trunk ? db.get_trunk_tip() : db.get_branch_tip(name_);
    if (!tip) return tip.error();
    if (std::optional<Result<std::string>> cached = repo_->read_file_from_caches(*tip, path)) {
      return std::move(*cached);
    }
    ReadSession session;
    db.begin_read_session(session);
    // A manifest found under the tip's record id comes from an existing row, so turning the id into
    // its hash and the hash back into an id would only find this same record again: skip both.
    if (Result<std::shared_ptr<const Manifest>> manifest = repo_->manifest_at(*tip)) {
      return repo_->read_file_in_manifest(**manifest, path);
    }
    // Otherwise the long way round, which reports the failure as it always has.
    Result<std::string> hash = db.get_hash_by_rid(*tip);
    if (!hash) return hash.error();
    return repo_->read_file_internal(*hash, path);
  }
  ReadSession session;
  repo_->db().begin_read_session(session);
  Result<std::string> hash = resolve_hash();
  if (!hash) return hash.error();
  return repo_->read_file_internal(*hash, path);
}

Result<std::vector<FileInfo>> FileQuery::list() const {
  ReadSession session;
  repo_->db().begin_read_session(session);
  Result<std::string> hash = resolve_hash();
  if (!hash) return hash.error();
  Result<std::vector<FileInfo>> files = repo_->list_files_internal(*hash);
  if (!files || !directory_) return files;

  const std::string_view dir = strip_trailing_slashes(*directory_);
  const std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  std::vector<FileInfo> kept;
  for (FileInfo& file : *files) {
    std::string_view name = file.name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    if (name.substr(prefix.size()).find('/') != std::string_view::npos) continue;
    kept.push_back(std::move(file));
  }
  return kept;
}

Result<std::vector<std::string>> FileQuery::subdirs(std::string_view path) const {
  ReadSession session;
  repo_->db().begin_read_session(session);
  Result<std::string> hash = resolve_hash();
  if (!hash) return hash.error();
  Result<std::vector<FileInfo>> files = repo_->list_files_internal(*hash);
  if (!files) return files.error();

  const std::string_view dir = strip_trailing_slashes(path);
  const std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  std::vector<std::string> names;
  for (const FileInfo& file : *files) {
    std::string_view name = file.name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    names.emplace_back(rest.substr(0, slash));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace zq
