// Discovery: finds the repository directories (those holding a regular file "db.quarvel") directly
// under the base directory. Reads only the file system; opens no database.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace zq::server {

struct DiscoveredRepo {
  std::string name;              // the directory name, normalised
  std::filesystem::path db_path; // directory / "db.quarvel", not canonicalised
};

// The base directory (or one of its entries) could not be listed.
struct DiscoveryError {
  std::filesystem::path path;
  int os_errno = 0;
  // "io error reading " + path + ": " + OS error text
  std::string text() const;
};

// Sorted by name (stable). A missing base directory yields an empty list.
std::variant<std::vector<DiscoveredRepo>, DiscoveryError> discover_quarvel_repos(
    const std::filesystem::path& base);

}  // namespace zq::server
