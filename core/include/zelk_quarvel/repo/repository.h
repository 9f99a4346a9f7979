// Repository: the handle on one open repository, shared between threads. It holds the repository's
// Database and offers the check-in writer, the check-in readers and the builder entry points.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_quarvel/artifact/manifest.h"
#include "zelk_quarvel/error.h"
#include "zelk_quarvel/repo/database.h"

namespace zq {

class CommitBuilder;
struct Manifest;
class FilesBuilder;
class SyncBuilder;
class BranchesBuilder;
class TagsBuilder;
class HistoryBuilder;
class MergeBuilder;
class FsBuilder;
class FindBuilder;
class FsOpsBuilder;
class UsersBuilder;

// One file of a check-in as read back.
struct FileInfo {
  std::string name;
  std::string hash;
  std::optional<int64_t> size;  // absent when the content's row cannot be found
  std::optional<std::string> permissions;
};

// One check-in as read back.
struct CheckIn {
  std::string hash;  // always the full hash
  std::string timestamp;
  std::string author;
  std::string message;
  std::vector<std::string> parents;
  std::optional<std::string> branch;  // left absent by the readers; filled by callers that know it
  int64_t rid = 0;
};

// (path, content) pairs: the complete file set of a new check-in.
using FileList = std::vector<std::pair<std::string_view, std::string_view>>;

// One file of a new check-in. When the caller read `content` from this repository it passes the
// full hash it is stored under and its record id (`rid` != 0); the writer then neither hashes nor
// looks the content up again.
struct CommitFile {
  std::string_view path;
  std::string_view content;
  std::string_view hash;
  int64_t rid = 0;
};

// A file of a new check-in that the writer hashed and looked up or stored itself (one given without
// a record id, or under a hash the writer would not have given): its place in the list given, the
// full hash it is stored under and its record.
struct WrittenFile {
  size_t index = 0;
  std::string hash;
  int64_t rid = 0;
};

// What the writer reports of a check-in it committed.
struct WrittenCheckIn {
  bool reads_back = false;         // its manifest parses, so reading it back gives exactly the files given
  std::vector<WrittenFile> files;  // in the order of the files given
};

// A stored file's content and the record that holds it.
struct StoredFile {
  int64_t rid = 0;
  std::shared_ptr<const std::string> content;
};

class Repository {
 public:
  explicit Repository(Database db);

  // Creates a new repository database at `path` (which must not hold one) and opens it read-write.
  static Result<std::shared_ptr<Repository>> init(const std::filesystem::path& path);
  // Opens an existing repository read-only; NotARepository when the file has no blob table.
  static Result<std::shared_ptr<Repository>> open(const std::filesystem::path& path);
  // Opens an existing database file read-write, without a repository check.
  static Result<std::shared_ptr<Repository>> open_rw(const std::filesystem::path& path);

  const Database& db() const { return db_; }
  bool read_only() const { return db_.read_only(); }

  Result<std::string> project_code() const;
  // Absent when the repository has no project name; only a pool failure is an error.
  Result<std::optional<std::string>> project_name() const;

  // The single writer of check-ins: stores the contents, the manifest and every derived row in one
  // IMMEDIATE transaction, and returns the new check-in's hash. Holds the repository's write lock for
  // the whole check-in, so concurrent check-ins on one handle run one after the other.
  Result<std::string> commit_internal(const FileList& files, std::string_view message,
                                      std::string_view author, std::optional<std::string_view> parent,
                                      std::optional<std::string_view> branch) const;
  // For tests: check-ins made from now on carry the instant `at` (none: the clock again).
  static void fix_checkin_time_for_testing(std::optional<std::chrono::system_clock::time_point> at);
  // For tests: the writer's thread takes this many content bytes of a check-in's MD5 beyond its
  // estimated share, instead of the learnt amount (none: learnt again).
  static void pin_contents_split_for_testing(std::optional<double> writer_shift_bytes);
  // The same with files that may carry the hash and record they are already stored under. When
  // `written` is given, it receives what the writer can tell of the check-in once it is committed.
  Result<std::string> commit_files_internal(const std::vector<CommitFile>& files, std::string_view message,
                                            std::string_view author, std::optional<std::string_view> parent,
                                            std::optional<std::string_view> branch,
                                            WrittenCheckIn* written = nullptr) const;

  // Readers. Hashes may be abbreviated where noted.
  Result<std::vector<FileInfo>> list_files_internal(std::string_view checkin_hash) const;
  // The F entries of a check-in that have a hash (resolved through a baseline), sorted by name;
  // the listing without sizes.
  Result<std::vector<FileEntry>> file_entries_internal(std::string_view checkin_hash) const;
  // The content stored under `hash` (full or abbreviated) and its record id. Contents of full hashes
  // are kept in a small cache: what a hash names never changes.
  Result<StoredFile> file_content(std::string_view hash) const;
  Result<std::string> read_file_internal(std::string_view checkin_hash, std::string_view path) const;
  // The content of `path` in the check-in whose parsed manifest is `manifest`.
  Result<std::string> read_file_in_manifest(const Manifest& manifest, std::string_view path) const;
  // What read_file_in_manifest gives for the manifest stored under `rid`, when the caches hold all it
  // takes (that manifest, without a baseline, and the file's content): the content, or ArtifactNotFound
  // when the manifest has no such file. Absent when the database would have to be read.
  std::optional<Result<std::string>> read_file_from_caches(int64_t rid, std::string_view path) const;
  Result<CheckIn> get_checkin_internal(std::string_view hash) const;
  Result<CheckIn> branch_tip_internal(std::string_view branch) const;
  Result<std::string> get_tag_checkin_internal(std::string_view tag) const;

  // Held by operations that read a branch tip and then commit on top of it (file-system edits,
  // merges, branch creation, reset), from the tip lookup until the check-in is written, so two such
  // operations on one repository build on each other instead of forking the branch. Never held by
  // commit_internal itself; not reentrant.
  std::unique_lock<std::mutex> lock_edits() const { return std::unique_lock<std::mutex>(edit_mutex_); }

  // The working tree of the check-in a file-system edit of this handle wrote last, kept for the next
  // edit that starts from that check-in (defined with FsBuilder). Touched only under lock_edits().
  struct EditTree;
  std::shared_ptr<EditTree>& last_edit_tree() const { return edit_tree_; }

  // Builder entry points; each borrows this handle for one operation.
  CommitBuilder commit() const;
  FilesBuilder files() const;
  // Synchronisation with a remote sync server (defined with the sync client).
  SyncBuilder sync() const;
  BranchesBuilder branches() const;
  TagsBuilder tags() const;
  HistoryBuilder history() const;
  MergeBuilder merge() const;
  FsBuilder fs() const;
  FindBuilder find() const;
  FsOpsBuilder fs_ops() const;
  UsersBuilder users() const;

  // The capability string stored for `login`; absent for an unknown login, a NULL or non-text value,
  // or a failing lookup. Only a pool failure is an error.
  Result<std::optional<std::string>> get_user_capabilities_internal(std::string_view login) const;

  // Derives the rows of check-ins and tags that arrived as bare artifacts (received by sync): every
  // artifact without a timeline event that reads as a check-in manifest gets its event, parent links,
  // tag assignments and file links (parents before children, whatever their record ids); a received
  // tag artifact gets a "g" event and applies its tag cards to the check-ins it names. Then the leaf
  // table is recomputed. Rows written earlier are kept. Artifacts that cannot be decoded or parsed
  // are skipped. Rows go in short transactions under the write lock, so each artifact is derived
  // whole or not at all. Fails with Database or Pool; what was committed before the failure stays,
  // and a second run continues. Meant to run while nothing else writes the repository.
  Status rebuild() const;

  // The parsed manifest stored under `rid`, through a small cache: an artifact's content never
  // changes once stored, so a parsed manifest stays valid for the life of the handle.
  Result<std::shared_ptr<const Manifest>> manifest_at(int64_t rid) const;

 private:
  Database db_;
  mutable std::mutex edit_mutex_;
  struct ManifestCache;
  std::shared_ptr<ManifestCache> manifest_cache_;
  struct ContentCache;
  std::shared_ptr<ContentCache> content_cache_;
  struct ContentsMd5Points;
  std::shared_ptr<ContentsMd5Points> contents_md5_points_;
  mutable std::shared_ptr<EditTree> edit_tree_;
};

}  // namespace zq
