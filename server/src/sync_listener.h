// Inbound sync listeners: one task per --sync-listen address, each serving one sync client after
// another on its own QUIC endpoint for the repositories the registry holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelk_quarvel/sync/quic.h"

namespace zq::server {

class Runtime;
class ServerState;
struct SyncListenerStop;

// One started listener. Copies share it. When the last copy goes, the listener's endpoint is closed:
// a session in progress ends and the listener's loop stops. This is how the process lets go of its
// listeners at shutdown, so no blocking worker stays parked in an accept.
struct SyncListenerHandle {
  std::string local_address;  // "0.0.0.0:4443", "[::]:4443"; the chosen port for port 0
  std::shared_ptr<SyncListenerStop> stop;
};

// For each address in order: binds a QUIC sync endpoint, starts its listener task on the runtime
// and logs "[Server] QUIC sync listener bound on <local address>"; an address that cannot be bound
// is logged as "[Server] Failed to bind QUIC sync listener <address>: <error>" and left out. Each
// session ends with one line "[sync-listener <local>] session done: ..." or "... session error: ...".
// A listener whose endpoint can yield no more connections stops. `options` is for tests.
std::vector<SyncListenerHandle> spawn_all(Runtime& runtime, const std::vector<std::string>& addresses,
                                          std::shared_ptr<ServerState> state, QuicOptions options = {});

}  // namespace zq::server
