// The rule that keeps the files API and WebDAV inside a repository's plain-file area: a path is
// judged by where it really leads, with "..", "." and symbolic links taken into account.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace zq::server {

// `path` made absolute, without "." and ".." components, with every symbolic link met along its
// existing part replaced by where it leads (dangling links included), and the rest taken as written.
// Absent when the existing part cannot be resolved (too many links, no permission) or the path holds
// a NUL byte.
std::optional<std::filesystem::path> resolve_for_containment(const std::filesystem::path& path);

// True when `target`, resolved as above, lies in `root` (resolved the same way) or is `root` itself,
// compared component by component. Whether `target` exists does not matter. False when either
// cannot be resolved.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& target);

// A root resolved once, for judging many paths below it without walking the root again.
class ResolvedRoot {
 public:
  // Resolves `root` as resolve_for_containment does; it need not exist.
  explicit ResolvedRoot(std::filesystem::path root);
  // The same for a root that is an existing directory (symbolic links followed), without walking it:
  // paths below it are judged from the directory itself, which the process keeps open between
  // requests for as long as the root leads to it. Absent when `root` is not an existing directory.
  static std::optional<ResolvedRoot> of_directory(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // resolve_for_containment(root()): absent when the root cannot be resolved.
  std::optional<std::filesystem::path> resolved() const;
  // The same answer as is_within(root(), root() / relative). `found`, when given, receives the
  // status of what the path leads to (links followed) when the walk happened to look at it, so the
  // caller need not look again; it is empty when the walk did not (a missing entry, a path ending in
  // "..", the root itself).
  bool contains(const std::filesystem::path& relative, std::optional<struct stat>* found = nullptr) const;

  struct OpenDirectory;

 private:
  ResolvedRoot() = default;

  std::filesystem::path root_;
  // Of a root resolved as an existing directory: that directory, open.
  std::shared_ptr<const OpenDirectory> directory_;
  // Of a root resolved by walking it: the result, and the links followed on the way, which count
  // against the limit of the rest.
  std::optional<std::filesystem::path> resolved_;
  int links_followed_ = 0;
};

}  // namespace zq::server
