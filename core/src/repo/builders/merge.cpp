// MergeBuilder: finds the merge base in the check-in graph, decides every path by comparing its base,
// source and target contents, merges text line by line and applies the conflict policy.
#include "zelk_quarvel/repo/builders/merge.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "../database_refs.h"
#include "../text_merge.h"
#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/artifact/manifest.h"
#include "zelk_quarvel/repo/repository.h"
#include "zelk_quarvel/utf8.h"

namespace zq {

namespace {

constexpr std::string_view status_texts[] = {
    "clean",         "took_theirs",     "took_ours",        "auto_merged", "delete_modify_conflict",
    "text_conflict", "binary_conflict", "add_add_conflict",
};

// One check-in read in full: its full hash, record id and parsed manifest.
struct LoadedCheckIn {
  std::string hash;
  std::int64_t rid = 0;
  std::shared_ptr<const Manifest> manifest;
};

// Reads a check-in by hash (full or abbreviated) with the same steps, and so the same errors, as the
// check-in reader of the repository handle; the manifest is kept, so its file list needs no second
// read.
Result<LoadedCheckIn> load_checkin(const Repository& repo, std::string_view hash) {
  const Database& db = repo.db();
  Result<std::int64_t> rid = db.get_rid_by_hash(hash);
  if (!rid) return rid.error();
  Result<std::string> full_hash = db.get_hash_by_rid(*rid);
  if (!full_hash) return full_hash.error();
  Result<std::shared_ptr<const Manifest>> manifest = repo.manifest_at(*rid);
  if (!manifest) return manifest.error();
  return LoadedCheckIn{std::move(*full_hash), *rid, std::move(*manifest)};
}

// The tip of a branch ("trunk" for the trunk tip), read in full; the errors of the repository's tip
// lookup.
Result<LoadedCheckIn> load_branch_tip(const Repository& repo, std::string_view branch) {
  const Database& db = repo.db();
  Result<std::int64_t> tip = branch == "trunk" ? db.get_trunk_tip() : db.get_branch_tip(branch);
  if (!tip) return tip.error();
  Result<std::string> hash = db.get_hash_by_rid(*tip);
  if (!hash) return hash.error();
  return load_checkin(repo, *hash);
}

// One check-in as the ancestor walk sees it.
struct Node {
  std::string hash;                  // full
  std::int64_t time = 0;             // whole seconds since 1970-01-01 UTC; 0 when the event time is unknown
  std::vector<std::string> parents;  // as the manifest names them
};

// Reads check-ins for the ancestor walks, each at most once per merge: the walks from both tips and
// the test for lowest common ancestors share what was read.
class CheckInGraph {
 public:
  explicit CheckInGraph(const Repository& repo) : repo_(repo), db_(repo.db()) {}

  // Enters a check-in the caller has read already (a tip), so the walk does not read it again.
  void add(const LoadedCheckIn& checkin) {
    auto [it, inserted] = by_hash_.try_emplace(checkin.hash);
    if (inserted) {
      it->second.hash = checkin.hash;
      it->second.time = checkin_seconds(checkin.rid);
      it->second.parents = checkin.manifest->parents;
    }
    by_name_.emplace(checkin.hash, &it->second);
  }

  // The check-in `hash` names (full or abbreviated); null when it cannot be read.
  const Node* node(const std::string& hash) {
    auto known = by_name_.find(hash);
    if (known != by_name_.end()) return known->second;
    const Node* found = nullptr;
    if (Result<LoadedCheckIn> checkin = load_checkin(repo_, hash)) {
      auto [it, inserted] = by_hash_.try_emplace(checkin->hash);
      if (inserted) {
        it->second.hash = checkin->hash;
        it->second.time = checkin_seconds(checkin->rid);
        it->second.parents = checkin->manifest->parents;
      }
      found = &it->second;
    }
    by_name_.emplace(hash, found);
    return found;
  }

  // Every check-in reachable from `tip` through parents, the tip included, breadth first; check-ins
  // that cannot be read are passed over together with their parents. Keyed by full hash.
  std::map<std::string, const Node*> ancestors(const std::string& tip) {
    std::map<std::string, const Node*> found;
    std::deque<std::string> queue{tip};
    while (!queue.empty()) {
      const std::string hash = std::move(queue.front());
      queue.pop_front();
      if (found.contains(hash)) continue;
      const Node* n = node(hash);
      if (n == nullptr || !found.emplace(n->hash, n).second) continue;
      for (const std::string& parent : n->parents) queue.push_back(parent);
    }
    return found;
  }

 private:
  std::int64_t checkin_seconds(std::int64_t rid) const {
    Result<double> mtime = get_checkin_mtime(db_, rid);
    if (!mtime) return 0;
    return static_cast<std::int64_t>((*mtime - 2440587.5) * 86400.0);
  }

  const Repository& repo_;
  const Database& db_;
  std::map<std::string, Node> by_hash_;
  std::map<std::string, const Node*> by_name_;
};

// The most recent lowest common ancestor of the two tips, absent when they share none.
std::optional<std::string> find_merge_base(CheckInGraph& graph, const std::string& source_tip,
                                           const std::string& target_tip) {
  const std::map<std::string, const Node*> source = graph.ancestors(source_tip);
  const std::map<std::string, const Node*> target = graph.ancestors(target_tip);
  std::map<std::string, const Node*> common;
  for (const auto& [hash, n] : source) {
    if (target.contains(hash)) common.emplace(hash, n);
  }
  if (common.empty()) return std::nullopt;

  // The common ancestors include every ancestor of each of them, so one of them lies below another
  // exactly when it is a parent of some common ancestor; the lowest ones are those that are not.
  std::set<std::string> below;
  for (const auto& [hash, n] : common) {
    for (const std::string& parent : n->parents) {
      const Node* p = graph.node(parent);
      if (p != nullptr && p->hash != hash && common.contains(p->hash)) below.insert(p->hash);
    }
  }
  std::vector<const Node*> lowest;
  for (const auto& [hash, n] : common) {
    if (!below.contains(hash)) lowest.push_back(n);
  }
  if (lowest.empty()) {
    for (const auto& [hash, n] : common) lowest.push_back(n);
  }
  const Node* base = *std::max_element(lowest.begin(), lowest.end(), [](const Node* a, const Node* b) {
    return a->time != b->time ? a->time < b->time : a->hash < b->hash;
  });
  return base->hash;
}

// Content hash by path.
using PathHashes = std::map<std::string, std::string, std::less<>>;

// A check-in's files by path, as its file listing gives them: the files of its manifest with any
// baseline applied, those without a hash left out; for a path listed twice, its first entry.
Result<PathHashes> file_map(const Database& db, const Manifest& manifest) {
  PathHashes files;
  if (!manifest.baseline) {
    for (const FileEntry& entry : manifest.files) {
      if (entry.hash) files.try_emplace(entry.name, *entry.hash);
    }
    return files;
  }
  Result<std::map<std::string, FileEntry>> full = get_full_file_list(manifest, db);
  if (!full) return full.error();
  for (auto& [name, entry] : *full) {
    if (entry.hash) files.try_emplace(name, std::move(*entry.hash));
  }
  return files;
}

bool same(const std::string* a, const std::string* b) { return a == b || *a == *b; }

struct Decision {
  MergeStatus status;
  const std::string* planned;  // null: the path gets no content
};

// Everything a plan holds beyond its report: per path (parallel to the report's files) the planned,
// source and target contents, each null when absent. The pointers point into `contents` or `merged`.
struct MergePlan {
  MergeReport report;
  struct PathContents {
    const std::string* planned = nullptr;
    const std::string* source = nullptr;
    const std::string* target = nullptr;
  };
  std::vector<PathContents> paths;
  std::map<std::string, std::shared_ptr<const std::string>> contents;  // by artifact hash
  std::deque<std::string> merged;               // results of text merges
};

Result<Decision> decide(const std::string* base, const std::string* source, const std::string* target,
                        std::deque<std::string>& merged) {
  auto text_merge = [&](std::string_view b, MergeStatus conflict) -> Result<Decision> {
    Result<TextMergeResult> result = merge_texts(b, *source, *target);
    if (!result) return result.error();
    merged.push_back(std::move(result->text));
    return Decision{result->clean ? MergeStatus::AutoMerged : conflict, &merged.back()};
  };
  if (base == nullptr) {
    if (source == nullptr) return Decision{MergeStatus::TookTheirs, target};
    if (target == nullptr) return Decision{MergeStatus::Clean, source};
    if (same(source, target)) return Decision{MergeStatus::Clean, source};
    if (!is_valid_utf8(*source) || !is_valid_utf8(*target))
      return Decision{MergeStatus::AddAddConflict, source};
    return text_merge("", MergeStatus::AddAddConflict);
  }
  if (source == nullptr && target == nullptr) return Decision{MergeStatus::Clean, nullptr};
  if (source == nullptr) {
    if (same(target, base)) return Decision{MergeStatus::Clean, nullptr};
    return Decision{MergeStatus::DeleteModifyConflict, target};
  }
  if (target == nullptr) {
    if (same(source, base)) return Decision{MergeStatus::TookTheirs, nullptr};
    return Decision{MergeStatus::DeleteModifyConflict, source};
  }
  if (same(source, target)) return Decision{MergeStatus::Clean, source};
  if (same(source, base)) return Decision{MergeStatus::TookTheirs, target};
  if (same(target, base)) return Decision{MergeStatus::TookOurs, source};
  if (!is_valid_utf8(*base) || !is_valid_utf8(*source) || !is_valid_utf8(*target)) {
    return Decision{MergeStatus::BinaryConflict, source};
  }
  return text_merge(*base, MergeStatus::TextConflict);
}

Status check_branches(const std::optional<std::string>& from, const std::optional<std::string>& into) {
  if (!from) return ZelkQuarvelError::invalid_artifact("merge: from branch required");
  if (!into) return ZelkQuarvelError::invalid_artifact("merge: into branch required");
  return {};
}

Result<MergePlan> plan_merge(const Repository& repo, const std::optional<std::string>& from,
                             const std::optional<std::string>& into) {
  if (Status named = check_branches(from, into); !named) return named.error();
  if (*from == *into)
    return ZelkQuarvelError::invalid_artifact("merge: source and target branches must differ");

  // Every read of the plan (tips, ancestor walks, file lists, contents) on one connection inside one
  // read transaction: SQLite takes its file lock once instead of once per statement, and the plan
  // sees one state of the repository. It ends when the plan is returned, before any check-in.
  const Database& db = repo.db();
  ReadSession session;
  db.begin_read_session(session);
  MergePlan plan;
  Result<LoadedCheckIn> source_tip = load_branch_tip(repo, *from);
  if (!source_tip) return source_tip.error();
  Result<LoadedCheckIn> target_tip = load_branch_tip(repo, *into);
  if (!target_tip) return target_tip.error();
  plan.report.source_tip = source_tip->hash;
  plan.report.target_tip = target_tip->hash;

  CheckInGraph graph(repo);
  graph.add(*source_tip);
  graph.add(*target_tip);
  plan.report.base = find_merge_base(graph, plan.report.source_tip, plan.report.target_tip);

  // The tips' manifests are at hand; the base is read again unless it is one of them.
  Result<PathHashes> base_files = PathHashes();
  if (plan.report.base == source_tip->hash) {
    base_files = file_map(db, *source_tip->manifest);
  } else if (plan.report.base == target_tip->hash) {
    base_files = file_map(db, *target_tip->manifest);
  } else if (plan.report.base) {
    Result<LoadedCheckIn> base = load_checkin(repo, *plan.report.base);
    if (!base) return base.error();
    base_files = file_map(db, *base->manifest);
  }
  if (!base_files) return base_files.error();
  Result<PathHashes> source_files = file_map(db, *source_tip->manifest);
  if (!source_files) return source_files.error();
  Result<PathHashes> target_files = file_map(db, *target_tip->manifest);
  if (!target_files) return target_files.error();

  std::set<std::string_view> paths;
  for (const auto* files : {&*base_files, &*source_files, &*target_files}) {
    for (const auto& [path, info] : *files) paths.insert(path);
  }

  // Each distinct artifact is read once, however many sides and paths share it; the repository's
  // content cache serves what an earlier merge or edit read already.
  auto content_of = [&](const PathHashes& files, std::string_view path) -> Result<const std::string*> {
    auto entry = files.find(path);
    if (entry == files.end()) return static_cast<const std::string*>(nullptr);
    const std::string& hash = entry->second;
    auto cached = plan.contents.find(hash);
    if (cached == plan.contents.end()) {
      Result<StoredFile> stored = repo.file_content(hash);
      if (!stored) return stored.error();
      cached = plan.contents.emplace(hash, std::move(stored->content)).first;
    }
    return cached->second.get();
  };

  plan.report.files.reserve(paths.size());
  plan.paths.reserve(paths.size());
  for (std::string_view path : paths) {
    Result<const std::string*> base = content_of(*base_files, path);
    if (!base) return base.error();
    Result<const std::string*> source = content_of(*source_files, path);
    if (!source) return source.error();
    Result<const std::string*> target = content_of(*target_files, path);
    if (!target) return target.error();
    Result<Decision> decision = decide(*base, *source, *target, plan.merged);
    if (!decision) return decision.error();
    plan.report.files.push_back({std::string(path), decision->status});
    plan.paths.push_back({decision->planned, *source, *target});
  }
  return plan;
}

}  // namespace

std::string_view merge_status_text(MergeStatus status) { return status_texts[static_cast<int>(status)]; }

bool is_conflict(MergeStatus status) { return static_cast<int>(status) > 3; }

std::optional<MergePolicy> parse_merge_policy(std::string_view text) {
  for (MergePolicy policy :
       {MergePolicy::Fail, MergePolicy::Ours, MergePolicy::Theirs, MergePolicy::Markers}) {
    if (merge_policy_text(policy) == text) return policy;
  }
  return std::nullopt;
}

std::string_view merge_policy_text(MergePolicy policy) {
  switch (policy) {
    case MergePolicy::Fail: return "fail";
    case MergePolicy::Ours: return "ours";
    case MergePolicy::Theirs: return "theirs";
    case MergePolicy::Markers: return "markers";
  }
  return "fail";
}

bool MergeReport::has_conflicts() const {
  return std::any_of(files.begin(), files.end(), [](const FileResolution& f) { return f.conflict(); });
}

MergeBuilder& MergeBuilder::from(std::string_view branch) & {
  from_ = std::string(branch);
  return *this;
}
MergeBuilder&& MergeBuilder::from(std::string_view branch) && { return std::move(from(branch)); }
MergeBuilder& MergeBuilder::into(std::string_view branch) & {
  into_ = std::string(branch);
  return *this;
}
MergeBuilder&& MergeBuilder::into(std::string_view branch) && { return std::move(into(branch)); }
MergeBuilder& MergeBuilder::author(std::string_view name) & {
  author_ = std::string(name);
  return *this;
}
MergeBuilder&& MergeBuilder::author(std::string_view name) && { return std::move(author(name)); }
MergeBuilder& MergeBuilder::message(std::string_view text) & {
  message_ = std::string(text);
  return *this;
}
MergeBuilder&& MergeBuilder::message(std::string_view text) && { return std::move(message(text)); }
MergeBuilder& MergeBuilder::policy(MergePolicy policy) & {
  policy_ = policy;
  return *this;
}
MergeBuilder&& MergeBuilder::policy(MergePolicy policy) && { return std::move(this->policy(policy)); }

Result<MergeReport> MergeBuilder::preview() const {
  Result<MergePlan> plan = plan_merge(*repo_, from_, into_);
  if (!plan) return plan.error();
  return std::move(plan->report);
}

Result<MergeReport> MergeBuilder::execute() const {
  if (Status named = check_branches(from_, into_); !named) return named.error();
  if (!author_) return ZelkQuarvelError::invalid_artifact("merge: author required");
  const std::string message = message_ ? *message_ : "Merge " + *from_ + " into " + *into_;

  // From the tip lookups until the check-in is written, so the merge lands on the target tip it
  // was planned against.
  std::unique_lock<std::mutex> edit_lock = repo_->lock_edits();
  Result<MergePlan> plan = plan_merge(*repo_, from_, into_);
  if (!plan) return plan.error();

  FileList files;
  files.reserve(plan->paths.size());
  for (std::size_t i = 0; i < plan->paths.size(); ++i) {
    const FileResolution& resolution = plan->report.files[i];
    const MergePlan::PathContents& contents = plan->paths[i];
    const std::string* taken = contents.planned;
    if (resolution.conflict()) {
      switch (policy_) {
        case MergePolicy::Fail:
          return ZelkQuarvelError::invalid_artifact("merge has unresolved conflict in " + resolution.path);
        case MergePolicy::Ours: taken = contents.source; break;
        case MergePolicy::Theirs: taken = contents.target; break;
        case MergePolicy::Markers: break;
      }
    }
    if (taken != nullptr) files.emplace_back(resolution.path, *taken);
  }

  Result<std::string> commit = repo_->commit_internal(
      files, message, *author_, std::string_view(plan->report.target_tip), std::string_view(*into_));
  if (!commit) return commit.error();
  plan->report.commit = std::move(*commit);
  return std::move(plan->report);
}

MergeBuilder Repository::merge() const { return MergeBuilder(*this); }

}  // namespace zq
