// The JSON-RPC 2.0 endpoint: reads one request from an HTTP body, runs its method and writes the
// response. One HTTP request carries exactly one JSON-RPC request (no batches).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "http/message.h"
#include "rpc/dispatch.h"

namespace zq::server {

class ServerState;

// Answers a POST to the JSON-RPC paths by running the method through `handle_method`. Blocks for the
// whole method: call it from a blocking worker.
HttpResponse handle_jsonrpc(const HttpRequest& request, const std::shared_ptr<ServerState>& state);

// Runs one method by name; `handle_jsonrpc` binds it to `handle_method`, tests to a fake.
using MethodRunner = std::function<RpcResult<Json>(std::string_view method, const Json& params)>;

// The envelope itself. `body_error` is set when the body could not be read whole. Anything a method
// throws is caught here, logged as a crash and answered -32603; nothing escapes.
HttpResponse answer_jsonrpc(std::string_view body, bool body_error, const MethodRunner& run);

}  // namespace zq::server
