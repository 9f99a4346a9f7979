/*
 * Takes the server from a parsed command line to serving and turns the outcome into an exit
 * status. The base directory is settled first, since the server state, seeding and discovery all
 * use it. Failures in seeding or discovery are only logged, whereas failing to get a base
 * directory or to serve ends the run with status 1.
 */
#include "startup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <variant>

#include "discovery.h"
#include "http/server.h"
#include "log.h"
#include "seed.h"
#include "state.h"
#include "sync_listener.h"

namespace zq::server {

namespace {

// An empty HOME counts as unset. The entry's strings live in the local buffer, so the directory is
// copied out before returning.
std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A return of 0 also covers a user without an entry, hence the null check on found.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

int fail(const ZelkQuarvelError& error) {
  log_line("Error: " + error.display());
  return 1;
}

}  // namespace

Result<std::filesystem::path> resolve_base_dir(const Cli& cli) {
  if (cli.path) return *cli.path;
  std::optional<std::string> home = home_directory();
  if (!home) {
    return ZelkQuarvelError::invalid_artifact("Unable to determine home directory; pass --path explicitly");
  }
  // With HOME=/home/u this gives /home/u/zelk/var/quarvel.
  return std::filesystem::path(*home) / "zelk/var/quarvel";
}

int run_startup(const Cli& cli, Runtime& runtime) {
  log_line("[Server] Starting ZelkQuarvel Server");
  log_line("[Server] Mode: read-write");

  Result<std::filesystem::path> base_dir = resolve_base_dir(cli);
  if (!base_dir) return fail(base_dir.error());
  const std::filesystem::path& base = *base_dir;

  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) {
    return fail(ZelkQuarvelError::invalid_artifact("Failed to create quarvel directory " + base.string() +
                                                   ": " + os_error_text(ec.value())));
  }
  log_line("[Server] Quarvel path: " + base.string());

  std::shared_ptr<ServerState> state = ServerState::create(ServerConfig{base});

  // Seeding comes before discovery so that a core repository created now can be registered in this
  // same start.
  seed_default_quarvel_repo(base);

  auto discovered = discover_quarvel_repos(base);
  if (const DiscoveryError* error = std::get_if<DiscoveryError>(&discovered)) {
    log_line("[Server] Discovery in " + base.string() + " failed: " + error->text());
  } else {
    size_t count = 0;
    for (const DiscoveredRepo& repo : std::get<std::vector<DiscoveredRepo>>(discovered)) {
      // A repository that fails to register is left out of the count and does not stop the others.
      if (state->register_repo(repo.name, repo.db_path, true)) ++count;
    }
    log_line("[Server] Discovered and registered " + std::to_string(count) +
             (count == 1 ? " repository" : " repositories") + " from " + base.string());
  }

  std::vector<SyncListenerHandle> listeners;
  if (!cli.sync_listen.empty()) listeners = spawn_all(runtime, cli.sync_listen, state);

  // This check applies even when --path was given.
  if (!socket_path("rpc")) {
    log_line("HOME must be set");
    return 1;
  }
  Status served = run_server(runtime, state);
  if (!served) return fail(served.error());
  listeners.clear();
  return 0;
}

}  // namespace zq::server
