// The JSON-RPC 2.0 endpoint: reads one request from an HTTP body, runs its method and writes the
// response. One HTTP request carries exactly one JSON-RPC request (no batches).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "http/message.h"
#include "rpc/dispatch.h"

namespace zq::server {

class ServerState;

// Answers a POST to the JSON-RPC paths by running the method through `handle_method`. Blocks for the
// whole method: call it from a blocking worker.
HttpResponse handle_jsonrpc(const HttpRequest& request, const std::shared_ptr<ServerState>& state);

// The answer handle_jsonrpc would give, worked out on the calling thread without ever waiting, for a
// well-formed call of a short read ("repo.readFile") in a small body, when nothing it needs is busy:
// the registry lock only tried, a database connection only when one is free at once, no busy wait in
// SQLite (see NoWaitAttempt). Absent for every other request, and whenever anything would have waited
// or failed on the way; nothing is logged then, and handle_jsonrpc answers the request as usual.
// `short_read`, when given, is set when the request is such a call naming its repository, whether
// answered or not.
std::optional<HttpResponse> try_answer_jsonrpc_now(const HttpRequest& request, ServerState& state,
                                                   bool* short_read = nullptr);

// For an I/O thread: try_answer_jsonrpc_now's answer when there is one, else handle_jsonrpc as the
// work for a blocking worker; for a short read that was held up, with try_answer_jsonrpc_now as the
// retry the I/O thread makes before it.
Answer start_jsonrpc(const HttpRequest& request, const std::shared_ptr<ServerState>& state);

// Runs one method by name; `handle_jsonrpc` binds it to `handle_method`, tests to a fake.
using MethodRunner = std::function<RpcResult<Json>(std::string_view method, const Json& params)>;

// The envelope itself. `body_error` is set when the body could not be read whole. Anything a method
// throws is caught here, logged as a crash and answered -32603; nothing escapes.
HttpResponse answer_jsonrpc(std::string_view body, bool body_error, const MethodRunner& run);

}  // namespace zq::server
