// The router: logs every request, answers the fixed paths and CORS preflights itself, and hands the
// rest to the JSON-RPC endpoint, the files API or WebDAV. Knows nothing of the HTTP library.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace zq::server {

class ServerState;

// The router's share of one request on the I/O thread: logs it, then answers it at once when that
// needs no blocking work (fixed answers, CORS preflight, not found, and what the front ends can do
// without waiting), or hands back the work that may block. Either way the response still lacks the
// CORS headers: add_cors_headers, or cors_header_lines where the header is written out by hand.
Answer start_request(const HttpRequest& request, const std::shared_ptr<ServerState>& state);

// The path part of a request target, without query: "/" when the target has no path.
std::string_view request_path(std::string_view target);

// `status` with Content-Type "application/json" and `json_text` as body.
HttpResponse json_response(int status, std::string json_text);
// `status` with Content-Type "text/plain; charset=utf-8" and `text` as body.
HttpResponse simple_response(int status, std::string text);

// Sets the five CORS headers, replacing any header of the same name.
void add_cors_headers(HttpResponse& response);
// Removes every header named as one of the five CORS headers, whatever its case.
void remove_cors_headers(HttpResponse& response);
// The five CORS headers as add_cors_headers sets them, written out as header lines ("Name: value"
// and CRLF each), for a header that is written out without them: remove_cors_headers first.
std::string_view cors_header_lines();

}  // namespace zq::server
