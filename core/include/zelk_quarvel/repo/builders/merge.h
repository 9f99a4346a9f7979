// MergeBuilder: three-way merge of one branch ("from", the ours side) into another ("into", the
// theirs side) over their most recent common ancestor, as a preview or as one new check-in on the
// target branch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

class Repository;

// What the merge decided for one path. The order is the numeric code; codes above 3 are conflicts.
enum class MergeStatus {
  Clean,
  TookTheirs,
  TookOurs,
  AutoMerged,
  DeleteModifyConflict,
  TextConflict,
  BinaryConflict,
  AddAddConflict,
};

// "clean", "took_theirs", "took_ours", "auto_merged", "delete_modify_conflict", "text_conflict",
// "binary_conflict", "add_add_conflict".
std::string_view merge_status_text(MergeStatus status);
bool is_conflict(MergeStatus status);

// How `execute` settles a conflicting path.
enum class MergePolicy {
  Fail,     // the merge fails and writes nothing
  Ours,     // the source's content; the path is left out when the source has none
  Theirs,   // the target's content; the path is left out when the target has none
  Markers,  // the planned content: for text conflicts the text with conflict markers
};

// "fail", "ours", "theirs" or "markers"; absent for any other text.
std::optional<MergePolicy> parse_merge_policy(std::string_view text);
std::string_view merge_policy_text(MergePolicy policy);

struct FileResolution {
  std::string path;
  MergeStatus status = MergeStatus::Clean;
  bool conflict() const { return is_conflict(status); }
};

struct MergeReport {
  std::string source_tip;
  std::string target_tip;
  std::vector<FileResolution> files;  // every path of base, source and target, in byte order
  std::optional<std::string> base;    // absent when the branches share no ancestor
  std::optional<std::string> commit;  // the merge check-in; absent for a preview
  // Describes the plan, also after a policy other than fail settled the conflicts.
  bool has_conflicts() const;
};

// Collects the arguments of one merge. Dropped without `preview` or `execute`, it has no effect.
// Borrows the repository, which must outlive it.
class MergeBuilder {
 public:
  explicit MergeBuilder(const Repository& repo) : repo_(&repo) {}

  MergeBuilder& from(std::string_view branch) &;
  MergeBuilder&& from(std::string_view branch) &&;
  MergeBuilder& into(std::string_view branch) &;
  MergeBuilder&& into(std::string_view branch) &&;
  MergeBuilder& author(std::string_view name) &;
  MergeBuilder&& author(std::string_view name) &&;
  MergeBuilder& message(std::string_view text) &;
  MergeBuilder&& message(std::string_view text) &&;
  // Default: MergePolicy::Fail.
  MergeBuilder& policy(MergePolicy policy) &;
  MergeBuilder&& policy(MergePolicy policy) &&;

  // The plan, without writing anything. InvalidArtifact "merge: from branch required", "merge: into
  // branch required" or "merge: source and target branches must differ"; a branch without check-ins
  // gives the Database "no rows" error; any file read failure its error.
  Result<MergeReport> preview() const;

  // Plans as `preview` (after InvalidArtifact "merge: author required" when no author is set) and
  // writes one check-in on the target branch whose only parent is the target tip, with the message
  // (default "Merge <from> into <into>") and the merged files; a path that ends up with no content is
  // left out. Under the fail policy a conflict gives InvalidArtifact "merge has unresolved conflict in
  // <path>" for the first conflicting path, and nothing is written. Holds the repository's edit lock
  // from the tip lookups until the check-in is written.
  Result<MergeReport> execute() const;

 private:
  const Repository* repo_;
  std::optional<std::string> from_;
  std::optional<std::string> into_;
  std::optional<std::string> author_;
  std::optional<std::string> message_;
  MergePolicy policy_ = MergePolicy::Fail;
};

}  // namespace zq
