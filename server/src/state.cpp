// The registry of open repositories and the fair reader-writer lock that guards it.
#include "state.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include "log.h"
#include "state_internal.h"
#include "zelk_quarvel/repo/naming.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server {

void FairRwLock::lock() {
  std::unique_lock guard(mutex_);
  const uint64_t ticket = next_ticket_++;
  changed_.wait(guard, [&] { return serving_ == ticket && !writer_ && readers_ == 0; });
  writer_ = true;
  // Later tickets may now queue up behind us; none can get in until unlock().
  ++serving_;
}

bool FairRwLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (next_ticket_ != serving_ || writer_ || readers_ != 0) return false;
  ++next_ticket_;
  ++serving_;
  writer_ = true;
  return true;
}

void FairRwLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
  }
  changed_.notify_all();
}

void FairRwLock::lock_shared() {
  std::unique_lock guard(mutex_);
  const uint64_t ticket = next_ticket_++;
  changed_.wait(guard, [&] { return serving_ == ticket && !writer_; });
  ++readers_;
  ++serving_;
  guard.unlock();
  // The next ticket may be another reader, which can share the lock with us at once.
  changed_.notify_all();
}

bool FairRwLock::try_lock_shared() {
  std::lock_guard guard(mutex_);
  // Anyone already waiting (in particular a writer) goes first.
  if (next_ticket_ != serving_ || writer_) return false;
  ++next_ticket_;
  ++serving_;
  ++readers_;
  return true;
}

void FairRwLock::unlock_shared() {
  bool last = false;
  {
    std::lock_guard guard(mutex_);
    last = --readers_ == 0;
  }
  if (last) changed_.notify_all();
}

size_t FairRwLock::waiting() {
  std::lock_guard guard(mutex_);
  return static_cast<size_t>(next_ticket_ - serving_);
}

namespace {

using Clock = std::chrono::steady_clock;

// One registry entry.
struct CachedRepo {
  std::string name;
  std::filesystem::path path;  // canonical path of the database file
  Clock::time_point last_accessed;
  std::shared_ptr<Repository> repo;
  bool read_write = false;
};

ZelkQuarvelError not_found(const std::string& name) {
  return ZelkQuarvelError::invalid_artifact("Repository '" + name + "' not found");
}

}  // namespace

struct ServerState::Impl {
  ServerConfig config;
  FairRwLock lock;
  std::unordered_map<std::string, CachedRepo> repos;  // guarded by `lock`
};

ServerState::ServerState(ServerConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

ServerState::~ServerState() = default;

std::shared_ptr<ServerState> ServerState::create(ServerConfig config) {
  return std::shared_ptr<ServerState>(new ServerState(std::move(config)));
}

const ServerConfig& ServerState::config() const { return impl_->config; }

Status ServerState::register_repo(const std::string& name, const std::filesystem::path& path,
                                  bool read_write) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return ZelkQuarvelError::invalid_artifact("Invalid repository path: " + os_error_text(ec.value()));
  if (!is_valid_utf8(canonical.native())) {
    return ZelkQuarvelError::invalid_artifact("Invalid repository path encoding");
  }

  // Opened before the lock is taken, so a slow open never holds up lookups.
  Result<std::shared_ptr<Repository>> opened =
      read_write ? Repository::open_rw(canonical) : Repository::open(canonical);
  if (!opened) return std::move(opened).error();

  CachedRepo entry{name, std::move(canonical), Clock::now(), std::move(*opened), read_write};
  // Handles leaving the registry are released after the lock, so closing a database never holds it.
  std::shared_ptr<Repository> evicted;
  std::shared_ptr<Repository> replaced;
  {
    std::unique_lock guard(impl_->lock);
    auto& repos = impl_->repos;
    if (repos.size() >= max_repos && repos.find(name) == repos.end()) {
      auto oldest = repos.begin();
      for (auto it = repos.begin(); it != repos.end(); ++it) {
        if (it->second.last_accessed < oldest->second.last_accessed) oldest = it;
      }
      evicted = std::move(oldest->second.repo);
      log_line("[ServerState] Evicted repository: " + oldest->first);
      repos.erase(oldest);
    }
    log_line("[ServerState] Registered repository '" + name + "' at " + entry.path.string());
    auto [it, inserted] = repos.try_emplace(name);
    if (!inserted) replaced = std::move(it->second.repo);
    it->second = std::move(entry);
  }
  return {};
}

Status ServerState::unregister_repo(const std::string& name) {
  std::shared_ptr<Repository> removed;
  {
    std::unique_lock guard(impl_->lock);
    auto it = impl_->repos.find(name);
    if (it == impl_->repos.end()) return not_found(name);
    removed = std::move(it->second.repo);
    impl_->repos.erase(it);
    log_line("[ServerState] Unregistered repository: " + name);
  }
  return {};
}

Result<std::shared_ptr<Repository>> ServerState::get_repo(const std::optional<std::string>& name) {
  std::string chosen;
  if (name) {
    chosen = *name;
  } else {
    std::shared_lock guard(impl_->lock);
    if (impl_->repos.empty()) {
      return ZelkQuarvelError::invalid_artifact(
          "No repository specified and no default repository configured");
    }
    chosen = impl_->repos.begin()->first;
  }
  // Between the two locks the chosen entry may go away; that is then simply "not found".
  std::unique_lock guard(impl_->lock);
  auto it = impl_->repos.find(chosen);
  if (it == impl_->repos.end()) return not_found(chosen);
  it->second.last_accessed = Clock::now();
  return it->second.repo;
}

std::optional<Result<std::shared_ptr<Repository>>> ServerState::try_get_repo(const std::string& name) {
  std::unique_lock guard(impl_->lock, std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  auto it = impl_->repos.find(name);
  if (it == impl_->repos.end()) return Result<std::shared_ptr<Repository>>(not_found(name));
  it->second.last_accessed = Clock::now();
  return Result<std::shared_ptr<Repository>>(it->second.repo);
}

bool ServerState::is_repo_read_write(const std::optional<std::string>& name) {
  if (!name) return false;
  std::shared_lock guard(impl_->lock);
  auto it = impl_->repos.find(*name);
  return it != impl_->repos.end() && it->second.read_write;
}

std::vector<RepositoryInfo> ServerState::list_repos() {
  std::vector<RepositoryInfo> out;
  std::shared_lock guard(impl_->lock);
  const Clock::time_point now = Clock::now();
  out.reserve(impl_->repos.size());
  for (const auto& [name, entry] : impl_->repos) {
    uint64_t secs = 0;
    if (now > entry.last_accessed) {
      secs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_accessed).count());
    }
    out.push_back(RepositoryInfo{utf8_lossy(entry.path.native()), name, secs, entry.read_write});
  }
  return out;
}

std::vector<std::string> ServerState::list_repo_names() {
  std::vector<std::string> names;
  {
    std::shared_lock guard(impl_->lock);
    names.reserve(impl_->repos.size());
    for (const auto& [name, entry] : impl_->repos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// `path /= part` on the text of a path: a part that begins at the root replaces the path; otherwise a
// separator goes between them unless the path is empty or ends in one.
void append_path_part(std::string& path, std::string_view part) {
  if (part.starts_with('/')) {
    path.assign(part);
    return;
  }
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(part);
}

}  // namespace

std::filesystem::path ServerState::get_repo_webdav_path(const std::string& name) const {
  return std::filesystem::path(get_repo_webdav_dir(name));
}

std::string ServerState::get_repo_webdav_dir(const std::string& name) const {
  std::string dir;
  if (impl_->config.base_path) {
    const std::string& base = impl_->config.base_path->native();
    dir.reserve(base.size() + name.size() + 8);
    dir = base;
  }
  append_path_part(dir, name);
  append_path_part(dir, "webdav");
  return dir;
}

std::variant<size_t, DiscoveryError> ServerState::register_discovered_repos(
    const std::filesystem::path& base) {
  auto discovered = discover_quarvel_repos(base);
  if (DiscoveryError* error = std::get_if<DiscoveryError>(&discovered)) return std::move(*error);
  size_t count = 0;
  for (const DiscoveredRepo& repo : std::get<std::vector<DiscoveredRepo>>(discovered)) {
    if (register_repo(repo.name, repo.db_path, true)) ++count;
  }
  return count;
}

std::optional<std::pair<std::string, std::shared_ptr<Repository>>> ServerState::find_by_project_code(
    std::string_view code) {
  // The read lock stays held across the database reads, so every writer (registrations, evictions,
  // get_repo) waits until the lookup is done.
  std::shared_lock guard(impl_->lock);
  for (const auto& [name, entry] : impl_->repos) {
    Result<std::string> project_code = entry.repo->project_code();
    if (project_code && *project_code == code) return std::make_pair(name, entry.repo);
  }
  return std::nullopt;
}

}  // namespace zq::server
