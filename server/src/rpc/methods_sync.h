// JSON-RPC branches that synchronise a registered repository with a remote sync server: an outbound
// session that both pulls the missing artifacts and pushes the ones the remote lacks.
#pragma once

#include <string_view>

#include "rpc/dispatch.h"

namespace zq::server {

class ServerState;

// Both branches run the same session; only the reported "operation" differs ("push" for
// repo.syncPush, "pull" for repo.syncPull). They rely on the dispatcher's read-write check having
// passed. Parameters: url (required string, else -32602 "Missing 'url' parameter"), username and
// password (strings only; kept by the sync builder, never sent), repo (selection as elsewhere).
// The session runs on a thread of its own while the request's worker waits for it; its progress lines
// go to standard error. Result:
//   {"artifacts_received":n,"artifacts_sent":n,"operation":...,"protocol":"Quic","repo":<name or
//    "(default)">}
// A failed session: -32603 "sync failed: " + the error's display text (artifacts stored before the
// failure stay stored); a crash of the session thread: -32603 "sync task panic: " + its description.
RpcResult<Json> sync_push(ServerState& state, const Json& params, std::string_view method);
RpcResult<Json> sync_pull(ServerState& state, const Json& params, std::string_view method);

}  // namespace zq::server
