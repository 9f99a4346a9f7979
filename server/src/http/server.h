// The Unix-socket HTTP/1.1 server: socket path, bind, accept loop until SIGINT.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "zelk_quarvel/error.h"

namespace zq::server {

class Runtime;
class ServerState;

// ZELK_SOCKET_DIR (else $HOME + "/zelk/var/sockets") / "zelk_quarvel" / (service + ".sock").
// Absent when neither variable can be used ("HOME must be set").
std::optional<std::filesystem::path> socket_path(std::string_view service_name);

// Logs the binding lines, binds the "rpc" socket and serves on the runtime's threads until SIGINT.
// Returns success after the signal, or a SyncError when the socket cannot be prepared.
Status run_server(Runtime& runtime, std::shared_ptr<ServerState> state);

}  // namespace zq::server
