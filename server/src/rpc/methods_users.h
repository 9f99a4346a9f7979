// JSON-RPC branches that manage a repository's users and their capability strings. The dispatcher's
// table points at these; the user table itself is reached through the core users builder.
#pragma once

#include <string_view>

#include "rpc/dispatch.h"

namespace zq::server {

class ServerState;

// Each branch reads its parameters by name from `params` (checked in the order given, the first
// missing one reported as -32602 "Missing '<name>' parameter"), then selects the repository by
// "repo". A failure of the store becomes -32603 with the error's display text. The writing branches
// rely on the dispatcher's read-write check having passed before they run. No result, log line or
// error ever carries a password.

// {"users":[{"capabilities":...,"login":...},...]} in byte order of the login.
RpcResult<Json> list_users(ServerState& state, const Json& params, std::string_view method);
// login -> {"capabilities":string or null,"login":...}; null for an unknown login.
RpcResult<Json> get_user_capabilities(ServerState& state, const Json& params, std::string_view method);
// login, password (optional, used only when a string), capabilities -> {"capabilities","login"}.
// An existing login is replaced whole.
RpcResult<Json> create_user(ServerState& state, const Json& params, std::string_view method);
// login, capabilities -> {"capabilities","login"}; an unknown login changes nothing.
RpcResult<Json> set_user_capabilities(ServerState& state, const Json& params, std::string_view method);
// login -> {"login":...,"removed":bool}; false for an unknown login.
RpcResult<Json> delete_user(ServerState& state, const Json& params, std::string_view method);

}  // namespace zq::server
