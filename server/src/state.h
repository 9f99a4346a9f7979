// ServerState: the server's one piece of shared state, its configuration and the bounded registry of
// open repositories that every request handler and sync listener reaches repositories through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "discovery.h"
#include "zelk_quarvel/error.h"

namespace zq {
class Repository;
}

namespace zq::server {

struct ServerConfig {
  std::optional<std::filesystem::path> base_path;
};

// One line of a registry listing.
struct RepositoryInfo {
  std::string path;  // display form of the canonical database path
  std::string name;
  uint64_t last_accessed_secs = 0;
  bool read_write = false;
};

// The registry: at most 32 open repositories by name, the least recently used evicted first.
// Thread-safe; every operation may block on the registry lock (a fair reader-writer lock), so call
// it from a blocking worker, never from an I/O thread. Handles given out stay valid after their
// entry is evicted or unregistered, until the last holder drops them.
class ServerState {
 public:
  static constexpr size_t max_repos = 32;

  static std::shared_ptr<ServerState> create(ServerConfig config);
  ~ServerState();

  const ServerConfig& config() const;

  // Canonicalises `path`, opens the database there (read-write or read-only) before taking the lock,
  // then enters it under `name`, replacing an entry of that name; a new name in a full registry
  // evicts the least recently used entry first. Errors (InvalidArtifact): "Invalid repository path: "
  // + OS text, "Invalid repository path encoding"; a failed open is returned unchanged. On error the
  // registry is unchanged.
  Status register_repo(const std::string& name, const std::filesystem::path& path, bool read_write);
  // InvalidArtifact "Repository '<name>' not found" when there is no such entry.
  Status unregister_repo(const std::string& name);
  // Refreshes the entry's last access. Without a name: an arbitrary registered repository (the only
  // one, when there is one). InvalidArtifact "Repository '<name>' not found", or "No repository
  // specified and no default repository configured" without a name on an empty registry.
  Result<std::shared_ptr<Repository>> get_repo(const std::optional<std::string>& name);
  // get_repo of a named entry for callers that must not wait (the I/O threads): absent when the
  // registry lock is not free at once; the caller then does its work on a blocking worker.
  std::optional<Result<std::shared_ptr<Repository>>> try_get_repo(const std::string& name);
  // False without a name or for a name that is not registered.
  bool is_repo_read_write(const std::optional<std::string>& name);
  // One line per entry, in no particular order.
  std::vector<RepositoryInfo> list_repos();
  // Every registered name, sorted by bytes.
  std::vector<std::string> list_repo_names();
  // base_path / name / "webdav" (name / "webdav" without a base path), without looking at the
  // registry.
  std::filesystem::path get_repo_webdav_path(const std::string& name) const;
  // The same path as its text, made without splitting it into components.
  std::string get_repo_webdav_dir(const std::string& name) const;

  // Discovers the repositories under `base` and registers each read-write, in discovery order.
  // Returns how many registrations succeeded (failures are skipped silently), or the discovery error.
  std::variant<size_t, DiscoveryError> register_discovered_repos(const std::filesystem::path& base);

  // The first registered repository, in map order, whose project code equals `code`, with its
  // registry name; absent when none matches. Holds the read lock while it reads each repository's
  // project code, so registrations wait meanwhile; an entry whose code cannot be read is passed over.
  std::optional<std::pair<std::string, std::shared_ptr<Repository>>> find_by_project_code(
      std::string_view code);

 private:
  explicit ServerState(ServerConfig config);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq::server
