// Seeding of the default repository "core" under the base directory at every start.
#pragma once

#include <filesystem>

namespace zq::server {

// Creates whatever part of base/core is missing (directory, database with its first check-in,
// webdav directory, repo.toml) and never touches a part that exists. Reports only through log lines.
void seed_default_quarvel_repo(const std::filesystem::path& base);

}  // namespace zq::server
