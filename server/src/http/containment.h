// The rule that keeps the files API and WebDAV inside a repository's plain-file area: a path is
// judged by where it really leads, with "..", "." and symbolic links taken into account.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk_quarvel/error.h"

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
  // Opens `relative` with `flags` from the directory the root is kept open as, for a path contains()
  // has just judged by walking below that directory (it then gave `found`). The kernel refuses a
  // symbolic link anywhere on the way, the last component included, and ".." above the directory, so
  // a component swapped for a link since the check leads nowhere: ELOOP or EXDEV, and the path is to
  // be judged again. The descriptor belongs to the caller. Io errors with the OS error of the open;
  // ENOTDIR for a root not kept open, ENOSYS when the kernel cannot open this way.
  Result<int> open_below(const std::filesystem::path& relative, int flags) const;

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

// `root` + "/" + `relative` when that whole path, the root's part included, can lead to its end
// without a symbolic link and without "..": `relative` is not absolute, has no ".." and no NUL byte,
// and `root` was last found free of links by of_directory (so that an area reached through a link
// does not pay for tries that must fail). Absent otherwise.
std::optional<std::string> link_free_path(const std::string& root, std::string_view relative);

// Opens `path` with `flags` when it leads to its end without a symbolic link anywhere: with a path
// from link_free_path, that means it lies in the area whatever else contains() would find. The
// descriptor belongs to the caller. Io errors: ELOOP for a link on the way (the path is then to be
// judged the long way), or the OS error of the open.
Result<int> open_link_free_path(const std::string& path, int flags);

// link_free_path, then open_link_free_path. Io errors as there, and EXDEV for a path not of the
// shape (absolute, with "..", with a NUL byte), ENOTDIR for a root not known free of links.
Result<int> open_without_links(const std::string& root, std::string_view relative, int flags);

// Whether open_below failed because the path no longer stays below the directory without a link
// (ELOOP, EXDEV): something changed since the check, and the path is to be judged again.
bool is_refused_below(const ZelkQuarvelError& error);

}  // namespace zq::server
