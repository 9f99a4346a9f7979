// The router: logs every request, answers the fixed paths and CORS preflights itself, and hands the
// rest to the JSON-RPC endpoint, the files API or WebDAV. Knows nothing of the HTTP library.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace zq::server {

class ServerState;

// Routes one request and returns its response, CORS headers included. Never fails: every outcome is
// a response. Runs blocking handlers inline, so call it from a blocking worker.
HttpResponse handle_request(const HttpRequest& request, const std::shared_ptr<ServerState>& state);

// True when the router answers `request` itself (CORS preflight, fixed answers, not found), without
// any blocking work, so the I/O thread may run `handle_request` inline.
bool is_answered_without_blocking(const HttpRequest& request);

// The path part of a request target, without query: "/" when the target has no path.
std::string_view request_path(std::string_view target);

// `status` with Content-Type "application/json" and `json_text` as body.
HttpResponse json_response(int status, std::string json_text);
// `status` with Content-Type "text/plain; charset=utf-8" and `text` as body.
HttpResponse simple_response(int status, std::string text);

// Sets the five CORS headers, replacing any header of the same name.
void add_cors_headers(HttpResponse& response);

}  // namespace zq::server
