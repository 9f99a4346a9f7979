// Containment of request paths in a plain-file area.
#include "http/containment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

std::optional<std::filesystem::path> resolve_for_containment(const std::filesystem::path& path) {
  // The C library stops at a NUL byte, so such a path would name something other than it says.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;

  // Walks the path component by component and looks at each one: a symbolic link is replaced by
  // where it leads, dangling or not (a link that leads nowhere yet still decides where a write
  // through it would land). A missing component is taken by its text; a later ".." can lead back to
  // existing directories, whose links count again.
  std::vector<std::string> pending;
  push_components(absolute, pending);
  std::filesystem::path current = absolute.root_path();
  int links = 0;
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
        if (++links > max_links_followed) return std::nullopt;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
        const std::filesystem::path link(std::string(target.data(), static_cast<size_t>(n)));
        if (link.is_absolute()) current = link.root_path();
        push_components(link, pending);
        continue;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::nullopt;
    }
    current = std::move(next);
  }
  return current;
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& target) {
  std::optional<std::filesystem::path> resolved_root = resolve_for_containment(root);
  std::optional<std::filesystem::path> resolved_target = resolve_for_containment(target);
  if (!resolved_root || !resolved_target) return false;
  auto at = resolved_target->begin();
  for (const std::filesystem::path& component : *resolved_root) {
    if (at == resolved_target->end() || *at != component) return false;
    ++at;
  }
  return true;
}

}  // namespace zq::server
