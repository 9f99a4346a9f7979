// File-system style operations on a branch: FsBuilder edits files and whole directories as one new
// check-in, FindBuilder finds files by glob pattern, FsOpsBuilder reads one file's metadata.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

class Repository;

// One queued edit of an FsBuilder.
struct FsOperation {
  enum class Kind { Copy, Move, Delete, Write };
  Kind kind;
  std::string path;        // copy, move: the source; delete, write: the path
  std::string to;          // copy, move: the destination
  std::string content;     // write
  bool recursive = false;  // delete: remove the directory `path`
};

// What a file is: a regular file, or a link (a file whose content is "link " and a target).
struct FileType {
  enum class Kind { Regular, Symlink };
  Kind kind = Kind::Regular;
  std::string target;  // the link target; empty for a regular file

  static FileType regular() { return {}; }
  static FileType symlink(std::string target) { return {Kind::Symlink, std::move(target)}; }
  bool operator==(const FileType&) const = default;
};

// One file found by FindBuilder or described by FsOpsBuilder::stat.
struct FsEntry {
  std::optional<uint64_t> size;  // absent when the listing could not size the content
  std::string path;              // full path in the check-in
  std::string hash;              // artifact hash of the content
  FileType file_type;
};

struct FindResult {
  std::vector<FsEntry> files;  // in the check-in's listing order (by path)
  size_t count = 0;
};

// Edits files of a branch in memory and writes the result as one check-in whose parent is the tip it
// started from. Operations apply in the order they were queued; an operation whose source does not
// exist does nothing. Dropped without `execute`, it has no effect. Borrows the repository, which must
// outlive it.
//
// Two edits of one repository never fork a branch: the repository's edit lock is held from the tip
// lookup (`on_branch`, or `execute` for trunk) until the check-in is written, so the second edit builds
// on the first one's check-in. A builder that called `on_branch` therefore holds that lock until
// `execute` returns or the builder is destroyed: `on_branch` and `execute` must run on the same thread,
// and that thread must not start another edit of the same repository in between.
class FsBuilder {
 public:
  explicit FsBuilder(const Repository& repo) : repo_(&repo) {}
  FsBuilder(FsBuilder&&) = default;
  FsBuilder& operator=(FsBuilder&&) = default;

  // Builds on the tip of branch `name` ("trunk" is the trunk tip) and commits on that branch. The tip
  // is taken now, not at `execute`. Fails with the Database "no rows" error when the branch has no
  // check-in; the rvalue form then drops the builder.
  Result<FsBuilder> on_branch(std::string_view name) &&;
  Status on_branch(std::string_view name) &;

  FsBuilder& message(std::string_view text) &;
  FsBuilder&& message(std::string_view text) &&;
  FsBuilder& author(std::string_view name) &;
  FsBuilder&& author(std::string_view name) &&;

  // Sets the file `path` to `content`, replacing what was there.
  FsBuilder& write(std::string_view path, std::string_view content) &;
  FsBuilder&& write(std::string_view path, std::string_view content) &&;
  // Removes the file `path`. A path beginning with "glob:" removes every file matching the pattern
  // after it (nothing for a malformed pattern); a path ending in "/" removes that directory.
  FsBuilder& delete_file(std::string_view path) &;
  FsBuilder&& delete_file(std::string_view path) &&;
  // Removes the directory `path`: every file below it and a file named exactly `path`.
  FsBuilder& delete_dir(std::string_view path) &;
  FsBuilder&& delete_dir(std::string_view path) &&;
  // Moves or copies the file `from` to `to`, replacing a file there. A `from` ending in "/" names a
  // directory: every file below it (and a file named exactly like it) goes below `to`, as the files
  // stood before the operation. The root ("/") as source puts every file below `to`; the root as
  // destination puts the files below `from` at the root (a file named exactly `from` then stays).
  FsBuilder& move_file(std::string_view from, std::string_view to) &;
  FsBuilder&& move_file(std::string_view from, std::string_view to) &&;
  FsBuilder& copy_file(std::string_view from, std::string_view to) &;
  FsBuilder&& copy_file(std::string_view from, std::string_view to) &&;

  // Writes exactly one check-in (also when nothing changed) and returns its hash. InvalidArtifact
  // "commit message required for fs operations" / "author required for fs operations" before anything
  // is read; without `on_branch`, the Database "no rows" error when trunk has no check-in. Errors of
  // reading the base tree or of the check-in writer come back unchanged and nothing is written.
  Result<std::string> execute();

 private:
  FsBuilder& queue(FsOperation operation);

  const Repository* repo_;
  std::vector<FsOperation> operations_;
  std::optional<std::string> parent_;
  std::optional<std::string> message_;
  std::optional<std::string> author_;
  std::optional<std::string> branch_;
  std::unique_lock<std::mutex> edit_lock_;
};

// Finds the files of a check-in (the trunk tip unless `on_branch` names a branch) by glob pattern,
// directory and depth. Reads only the file list. Borrows the repository, which must outlive it.
class FindBuilder {
 public:
  explicit FindBuilder(const Repository& repo) : repo_(&repo) {}

  // Adds a pattern (see glob.h); a file is kept when any pattern matches its full path. Malformed
  // patterns are ignored; with no usable pattern every file passes.
  FindBuilder& pattern(std::string_view glob) &;
  FindBuilder&& pattern(std::string_view glob) &&;
  // Keeps only files below `path` (trailing "/" ignored; "" or "/" is the root, keeping every file).
  FindBuilder& in_dir(std::string_view path) &;
  FindBuilder&& in_dir(std::string_view path) &&;
  // Keeps only files at most `depth` levels below the directory (0: directly in it).
  FindBuilder& max_depth(uint64_t depth) &;
  FindBuilder&& max_depth(uint64_t depth) &&;
  // Searches the tip of branch `name`, taken now. Fails like FsBuilder::on_branch.
  Result<FindBuilder> on_branch(std::string_view name) &&;
  Status on_branch(std::string_view name) &;

  // The kept files, every one of type Regular with its listed size. Without `on_branch`, the Database
  // "no rows" error when trunk has no check-in.
  Result<FindResult> execute() const;

 private:
  const Repository* repo_;
  std::optional<uint64_t> max_depth_;
  std::vector<std::string> patterns_;
  std::optional<std::string> base_;
  std::optional<std::string> directory_;
};

// Metadata of single files at the trunk tip. Borrows the repository, which must outlive it.
class FsOpsBuilder {
 public:
  explicit FsOpsBuilder(const Repository& repo) : repo_(&repo) {}

  // The file `path` (exact match) of the trunk tip, or none when there is no such file. Its size is
  // the length of its content; content that is valid UTF-8 and starts with "link " makes it a
  // Symlink to the rest, trimmed of white space. The Database "no rows" error when trunk has no
  // check-in; read errors come back unchanged.
  Result<std::optional<FsEntry>> stat(std::string_view path) const;

 private:
  const Repository* repo_;
};

}  // namespace zq
