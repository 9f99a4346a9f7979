// The sync listener tasks: an accept loop per endpoint on the runtime, whose sessions (QUIC waits and
// database work alike) run on the blocking pool, and the registry lookup by project code.
#include "sync_listener.h"

#include <exception>
#include <optional>
#include <utility>

#include "log.h"
#include "runtime.h"
#include "state.h"
#include "zelk_quarvel/repo/repository.h"
#include "zelk_quarvel/sync/server.h"

namespace zq::server {

struct SyncListenerStop {
  std::shared_ptr<QuicServer> server;
  ~SyncListenerStop() {
    if (server != nullptr) server->close();
  }
};

namespace {

std::string session_done_line(const std::string& local, const SyncStats& stats) {
  return "[sync-listener " + local + "] session done: sent=" + std::to_string(stats.artifacts_sent) +
         ", recv=" + std::to_string(stats.artifacts_received) +
         ", bytes_sent=" + std::to_string(stats.bytes_sent) +
         ", bytes_recv=" + std::to_string(stats.bytes_received);
}

asio::awaitable<void> listen(Runtime& runtime, std::shared_ptr<QuicServer> server, std::string local,
                             std::shared_ptr<ServerState> state) {
  QuicServer::Resolver resolve = [state](std::string_view code) -> std::shared_ptr<const Repository> {
    auto found = state->find_by_project_code(code);
    if (!found) return nullptr;
    return std::move(found->second);
  };
  for (;;) {
    // The session waits on QUIC and on the database, so the whole of it runs on a blocking worker.
    // The work captures references only (to this frame's locals, alive across the wait): with g++ 12
    // a lambda temporary owning shared pointers in a co_await expression is destroyed twice.
    std::optional<Result<SyncStats>> outcome =
        co_await runtime.run_blocking([&server, &resolve]() -> std::optional<Result<SyncStats>> {
          return server->accept_one_with_resolver(resolve, [](std::string_view) {});
        });
    if (*outcome) {
      log_line(session_done_line(local, **outcome));
    } else {
      log_line("[sync-listener " + local + "] session error: " + outcome->error().display());
      // A closed endpoint answers every accept at once with "No connection": stop rather than spin.
      if (server->closed()) co_return;
    }
  }
}

}  // namespace

std::vector<SyncListenerHandle> spawn_all(Runtime& runtime, const std::vector<std::string>& addresses,
                                          std::shared_ptr<ServerState> state, QuicOptions options) {
  std::vector<SyncListenerHandle> listeners;
  for (const std::string& address : addresses) {
    Result<std::shared_ptr<QuicServer>> server = QuicServer::bind(address, options);
    if (!server) {
      log_line("[Server] Failed to bind QUIC sync listener " + address + ": " + server.error().display());
      continue;
    }
    std::string local = (*server)->local_address().to_string();
    asio::co_spawn(runtime.io(), listen(runtime, *server, local, state), [local](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log_line("[sync-listener " + local + "] stopped: " + e.what());
      } catch (...) {
        log_line("[sync-listener " + local + "] stopped: unknown failure");
      }
    });
    log_line("[Server] QUIC sync listener bound on " + local);
    auto stop = std::make_shared<SyncListenerStop>();
    stop->server = *server;
    listeners.push_back(SyncListenerHandle{local, std::move(stop)});
  }
  return listeners;
}

}  // namespace zq::server
