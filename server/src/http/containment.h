// The rule that keeps the files API and WebDAV inside a repository's plain-file area: a path is
// judged by where it really leads, with "..", "." and symbolic links taken into account.
#pragma once

#include <filesystem>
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

}  // namespace zq::server
