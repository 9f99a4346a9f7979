// Discovery of repository directories directly under the base directory.
#include "discovery.h"

#include <algorithm>
#include <system_error>

#include "zelk_quarvel/error.h"
#include "zelk_quarvel/repo/naming.h"

namespace zq::server {

namespace {

namespace fs = std::filesystem;

// The repository name for a directory entry, or empty when the entry is not a candidate by name.
std::string candidate_name(const std::string& entry_name) {
  if (entry_name.empty() || entry_name.front() == '.' || !is_valid_utf8(entry_name)) return {};
  return normalize_repo_name(entry_name);
}

}  // namespace

std::string DiscoveryError::text() const {
  return "io error reading " + path.string() + ": " + os_error_text(os_errno);
}

std::variant<std::vector<DiscoveredRepo>, DiscoveryError> discover_quarvel_repos(const fs::path& base) {
  std::vector<DiscoveredRepo> found;
  std::error_code ec;
  // A base directory that is not there (yet) simply holds no repositories.
  (void)fs::status(base, ec);
  if (ec) return found;

  fs::directory_iterator it(base, ec);
  if (ec) return DiscoveryError{base, ec.value()};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path dir = base / it->path().filename();

    std::error_code ignored;
    if (!fs::is_directory(dir, ignored)) continue;
    std::string name = candidate_name(dir.filename().string());
    if (name.empty()) continue;
    if (!fs::is_regular_file(dir / "db.quarvel", ignored)) continue;
    found.push_back(DiscoveredRepo{std::move(name), dir / "db.quarvel"});
  }
  // A failed increment() sets `ec` and leaves the iterator at the end; what was found is dropped.
  if (ec) return DiscoveryError{base, ec.value()};

  std::stable_sort(found.begin(), found.end(),
                   [](const DiscoveredRepo& a, const DiscoveredRepo& b) { return a.name < b.name; });
  return found;
}

}  // namespace zq::server
