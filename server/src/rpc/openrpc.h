// The OpenRPC 1.3.0 document that describes the JSON-RPC API, compiled into the program.
#pragma once

#include <string>

#include "json.h"
#include "rpc/dispatch.h"

namespace zq::server {

// The document as a JSON value. Fails only if the embedded text were not valid JSON: -32603
// "Failed to parse OpenRPC schema: " + the reader's error text.
RpcResult<Json> get_openrpc_schema();

// The document's compact serialisation (keys in ascending byte order), the bytes served on its HTTP
// paths; nullptr when it cannot be produced. Computed once, then shared by every thread.
const std::string* openrpc_document_text();

}  // namespace zq::server
