// Containment of request paths in a plain-file area.
#include "http/containment.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <string>
#include <system_error>
#include <vector>

namespace zq::server {

namespace {

// The most symbolic links followed while resolving one path, as the kernel allows.
constexpr int max_links_followed = 40;

// Pushes the components of `path` onto `pending` so that the first component is popped first.
void push_components(const std::filesystem::path& path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path.relative_path()) parts.push_back(part.native());
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// What a walk saw of where it ended, for a caller that would otherwise look there again.
struct WalkEnd {
  // The status of where the walk ended, when that is what a lookup of the whole path by the kernel
  // finds: every step went through an existing directory and the end is an entry the walk looked
  // at. Empty otherwise (a missing component, a step through a file, a trailing "/" or "." after a
  // file, a path ending in "..").
  std::optional<struct stat> found;
  bool exact = true;
  bool at_directory = true;  // the walk starts at an existing directory
};

// Walks `pending` component by component from `current` and looks at each one: a symbolic link is
// replaced by where it leads, dangling or not (a link that leads nowhere yet still decides where a
// write through it would land). A missing component is taken by its text; a later ".." can lead back
// to existing directories, whose links count again. False when the path cannot be resolved.
bool walk_components(std::filesystem::path& current, std::vector<std::string>& pending, int& links) {
  while (!pending.empty()) {
    const std::string component = std::move(pending.back());
    pending.pop_back();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      current = current.parent_path();
      continue;
    }
    std::filesystem::path next = current / component;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        if (++links > max_links_followed) return false;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
        const std::filesystem::path link(std::string(target.data(), static_cast<size_t>(n)));
        if (link.is_absolute()) current = link.root_path();
        push_components(link, pending);
        continue;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return false;
    }
    current = std::move(next);
  }
  return true;
}

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Whether `target` equals `root` or lies below it, component by component.
bool starts_with_components(const std::filesystem::path& target, const std::filesystem::path& root) {
  auto at = target.begin();
  for (const std::filesystem::path& component : root) {
    if (at == target.end() || *at != component) return false;
    ++at;
  }
  return true;
}

// resolve_for_containment, also telling how many links it followed.
std::optional<std::filesystem::path> resolve_counting_links(const std::filesystem::path& path, int& links) {
  // The C library stops at a NUL byte, so such a path would name something other than it says.
  if (has_nul(path)) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> pending;
  push_components(absolute, pending);
  std::filesystem::path current = absolute.root_path();
  links = 0;
  if (!walk_components(current, pending, links)) return std::nullopt;
  return current;
}

}  // namespace

std::optional<std::filesystem::path> resolve_for_containment(const std::filesystem::path& path) {
  int links = 0;
  return resolve_counting_links(path, links);
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& target) {
  std::optional<std::filesystem::path> resolved_root = resolve_for_containment(root);
  std::optional<std::filesystem::path> resolved_target = resolve_for_containment(target);
  if (!resolved_root || !resolved_target) return false;
  return starts_with_components(*resolved_target, *resolved_root);
}

struct ResolvedRoot::OpenDirectory {
  int fd = -1;  // O_PATH
  dev_t device = 0;
  ino_t inode = 0;
  size_t name_length = 0;  // of its absolute name when it was opened
  bool link_free = false;  // that name was the root's path as given: no link, ".", ".." on the way

  OpenDirectory() = default;
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The kernel's name for the open directory `fd`: its path with every link resolved and no "." or
// ".." left, which is what walking any path to it finds. Absent without /proc, or when the
// directory has gone away.
std::optional<std::string> directory_name(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char text[PATH_MAX];
  const ssize_t n = ::readlink(link, text, sizeof text);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return std::nullopt;
  const std::string_view name(text, static_cast<size_t>(n));
  if (name.front() != '/' || name.ends_with(" (deleted)")) return std::nullopt;
  return std::string(name);
}

// The share roots opened so far, by path; an entry serves while its path leads to its directory.
class OpenRoots {
 public:
  // The directory `root` leads to now, open; null when that cannot be had this way.
  std::shared_ptr<const ResolvedRoot::OpenDirectory> open(const std::filesystem::path& root, const struct stat& st) {
    {
      std::lock_guard guard(mutex_);
      auto it = open_.find(root.native());
      if (it != open_.end() && it->second->device == st.st_dev && it->second->inode == st.st_ino) return it->second;
    }
    auto directory = std::make_shared<ResolvedRoot::OpenDirectory>();
    directory->fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat opened {};
    if (directory->fd < 0 || ::fstat(directory->fd, &opened) != 0) return nullptr;
    std::optional<std::string> name = directory_name(directory->fd);
    if (!name) return nullptr;
    directory->device = opened.st_dev;
    directory->inode = opened.st_ino;
    directory->name_length = name->size();
    directory->link_free = *name == root.native();
    std::lock_guard guard(mutex_);
    // Registered repositories are few; more roots than this only come and go.
    if (open_.size() >= max_open && !open_.contains(root.native())) open_.clear();
    open_[root.native()] = directory;
    return directory;
  }

  // Whether `root` was free of links when last opened here.
  bool known_link_free(const std::string& root) {
    std::lock_guard guard(mutex_);
    auto it = open_.find(root);
    return it != open_.end() && it->second->link_free;
  }

 private:
  static constexpr size_t max_open = 64;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const ResolvedRoot::OpenDirectory>> open_;
};

OpenRoots& open_roots() {
  static OpenRoots* roots = new OpenRoots;  // never destroyed: requests may run during exit
  return *roots;
}



// Walks `relative` below the open directory without following links, as walk_components would from
// the directory's name. True when the walk stays below the directory; absent when only the full
// walk can tell (a link, ".." above the directory, a path too long for the full walk, an error).
std::optional<bool> walk_below(const ResolvedRoot::OpenDirectory& directory, const std::filesystem::path& relative,
                               WalkEnd& end) {
  std::string below;          // the components so far, "/"-separated
  std::vector<size_t> marks;  // the length of `below` before each of them
  for (const std::filesystem::path& part : relative) {
    const std::string& component = part.native();
    if (!end.at_directory) end.exact = false;
    if (component.empty() || component == ".") continue;
    end.found.reset();
    if (component == "..") {
      if (marks.empty()) return std::nullopt;
      below.resize(marks.back());
      marks.pop_back();
      continue;
    }
    marks.push_back(below.size());
    if (!below.empty()) below += '/';
    below += component;
    if (directory.name_length + 1 + below.size() >= PATH_MAX) return std::nullopt;
    struct stat st {};
    if (::fstatat(directory.fd, below.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::nullopt;
      end.found = st;
      end.at_directory = S_ISDIR(st.st_mode);
    } else if (errno == ENOENT || errno == ENOTDIR) {
      end.exact = false;
    } else {
      return std::nullopt;
    }
  }
  if (!end.exact) end.found.reset();
  return true;
}

}  // namespace

ResolvedRoot::ResolvedRoot(std::filesystem::path root) : root_(std::move(root)) {
  resolved_ = resolve_counting_links(root_, links_followed_);
}

std::optional<ResolvedRoot> ResolvedRoot::of_directory(std::filesystem::path root) {
  if (has_nul(root)) return std::nullopt;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::shared_ptr<const OpenDirectory> directory = open_roots().open(root, st);
  // No /proc, or a directory that went away meanwhile: walk it.
  if (directory == nullptr) return ResolvedRoot(std::move(root));
  ResolvedRoot resolved;
  resolved.root_ = std::move(root);
  resolved.directory_ = std::move(directory);
  return resolved;
}

std::optional<std::filesystem::path> ResolvedRoot::resolved() const {
  if (directory_ == nullptr) return resolved_;
  if (std::optional<std::string> name = directory_name(directory_->fd)) return std::filesystem::path(*name);
  return resolve_for_containment(root_);
}

bool ResolvedRoot::contains(const std::filesystem::path& relative, std::optional<struct stat>* found) const {
  if (found != nullptr) found->reset();
  if (directory_ == nullptr && !resolved_) return false;
  // An absolute path replaces the root when joined to it: judge it whole.
  if (relative.has_root_path()) return is_within(root_, root_ / relative);
  if (has_nul(relative)) return false;
  if (directory_ != nullptr) {
    // Whatever the directory's name, a walk that stays below it ends below it.
    WalkEnd end;
    std::optional<bool> below = walk_below(*directory_, relative, end);
    if (!below) return is_within(root_, root_ / relative);
    if (found != nullptr) *found = std::move(end.found);
    return *below;
  }
  // Resolving root / relative walks the root's components first, which ends where the root's own
  // resolution ended, with as many links followed; the walk goes on from there.
  std::filesystem::path current = *resolved_;
  int links = links_followed_;
  std::vector<std::string> pending;
  push_components(relative, pending);
  if (!walk_components(current, pending, links)) return false;
  return starts_with_components(current, *resolved_);
}

namespace {

// Opens `path` (relative to `directory`) with `flags`, following no link on the way, the last
// component included, and resolving it under the further `resolve` rules.
Result<int> open_following_no_link(int directory, const char* path, int flags, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW);
  how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    // The C library offers no wrapper for this call yet.
    const long fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return ZelkQuarvelError::io(errno);
  }
}

}  // namespace

Result<int> ResolvedRoot::open_below(const std::filesystem::path& relative, int flags) const {
  if (directory_ == nullptr) return ZelkQuarvelError::io(ENOTDIR);
  if (relative.has_root_path() || has_nul(relative)) return ZelkQuarvelError::io(EXDEV);
  return open_following_no_link(directory_->fd, relative.c_str(), flags, RESOLVE_BENEATH);
}

std::optional<std::string> link_free_path(const std::string& root, std::string_view relative) {
  if (relative.starts_with('/') || relative.find('\0') != relative.npos || root.find('\0') != root.npos) {
    return std::nullopt;
  }
  for (size_t start = 0;;) {
    const size_t end = relative.find('/', start);
    if (relative.substr(start, end - start) == "..") return std::nullopt;
    if (end == relative.npos) break;
    start = end + 1;
  }
  if (!open_roots().known_link_free(root)) return std::nullopt;
  std::string whole;
  whole.reserve(root.size() + 1 + relative.size());
  whole.append(root);
  if (!relative.empty() && !whole.ends_with('/')) whole.push_back('/');
  whole.append(relative);
  return whole;
}

Result<int> open_link_free_path(const std::string& path, int flags) {
  return open_following_no_link(AT_FDCWD, path.c_str(), flags, 0);
}

Result<int> open_without_links(const std::string& root, std::string_view relative, int flags) {
  if (relative.starts_with('/') || relative.find('\0') != relative.npos) return ZelkQuarvelError::io(EXDEV);
  std::optional<std::string> whole = link_free_path(root, relative);
  if (!whole) return ZelkQuarvelError::io(open_roots().known_link_free(root) ? EXDEV : ENOTDIR);
  return open_link_free_path(*whole, flags);
}

bool is_refused_below(const ZelkQuarvelError& error) {
  return error.kind() == ErrorKind::Io && (error.code() == ELOOP || error.code() == EXDEV);
}

}  // namespace zq::server
