// Request routing, the fixed answers and the CORS headers every answer carries.
#include "http/router.h"

#include <algorithm>
#include <iterator>

#include "http/files_api.h"
#include "http/webdav.h"
#include "json.h"
#include "log.h"
#include "rpc/envelope.h"
#include "rpc/openrpc.h"

namespace zq::server {

namespace {

// Both prefixes end in a slash, so "/webdav" alone does not match and a GET for it ends in the
// 404.
constexpr std::string_view webdav_prefix = "/webdav/";
constexpr std::string_view files_prefix = "/api/files/";

// Built on the first call and kept for the life of the program. Initialization of a local static
// is thread-safe, so I/O threads may call this at the same time.
const std::string& health_body() {
  static const std::string body =
      dump_json(Json{{"service", "zelk_quarvel_server"}, {"status", "ok"}, {"version", "0.2.2"}});
  return body;
}

const std::string& service_description_body() {
  static const std::string body = dump_json(Json{
      {"description", "ZelkQuarvel OpenRPC server and WebDAV endpoint"},
      {"name", "zelk_quarvel_server"},
      {"protocol", "openrpc"},
      {"socket", "rpc"},
      {"title", "ZelkQuarvel Server"},
      {"version", "0.2.2"},
  });
  return body;
}

// Without a document text the status is still 200; a client can tell the failure only by the
// "error" member of the body.
HttpResponse openrpc_document_response() {
  const std::string* text = openrpc_document_text();
  if (text == nullptr) {
    return json_response(200, R"({"openrpc":"1.3.0","error":"Failed to serialize schema"})");
  }
  return json_response(200, *text);
}

// The order of the checks matters. OPTIONS is answered first for every path, so it never reaches a
// front end. The prefixes come next and take any other method, leaving its meaning to the front
// end. Only then do the fixed paths count, each under one method: a POST to "/health" falls
// through to the 404.
Answer route(const HttpRequest& request, std::string_view path, const std::shared_ptr<ServerState>& state) {
  if (request.method == "OPTIONS") {
    // The 204 looks empty here because the CORS headers that make it a useful preflight answer are
    // added after routing.
    HttpResponse preflight{204, {}, {}};
    // WebDAV clients look for these before they agree to mount a share.
    if (path.starts_with(webdav_prefix)) {
      preflight.headers = {{"DAV", "1, 2"},
                           {"Allow", "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK"}};
    }
    return Answer::now(std::move(preflight));
  }
  if (path.starts_with(webdav_prefix)) return start_webdav(request, state);
  if (path.starts_with(files_prefix) || path == "/api/contexts") return start_files_api(request, state);
  if (request.method == "GET") {
    if (path == "/health") return Answer::now(json_response(200, health_body()));
    if (path == "/openrpc.json" || path == "/api/discover") return Answer::now(openrpc_document_response());
    if (path == "/.well-known/zelkservice.json") return Answer::now(json_response(200, service_description_body()));
  } else if (request.method == "POST") {
    // Short reads are answered here when nothing they need is busy; every other call uses the
    // database in ways that may block.
    if (path == "/rpc" || path == "/api/rpc") return start_jsonrpc(request, state);
  }
  return Answer::now(simple_response(404, "Not Found"));
}

}  // namespace

std::string_view request_path(std::string_view target) {
  // Absolute form ("http://host/p?q"): drop the scheme and authority.
  if (!target.starts_with('/')) {
    if (size_t scheme = target.find("://"); scheme != target.npos) {
      size_t slash = target.find_first_of("/?#", scheme + 3);
      target = slash == target.npos ? std::string_view() : target.substr(slash);
    }
  }
  // (A plain scan: find_first_of looks for each character in turn.)
  const auto end = std::find_if(target.begin(), target.end(), [](char c) { return c == '?' || c == '#'; });
  target = target.substr(0, static_cast<size_t>(end - target.begin()));
  return target.empty() ? std::string_view("/") : target;
}

HttpResponse json_response(int status, std::string json_text) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, std::move(json_text)};
}

HttpResponse simple_response(int status, std::string text) {
  return HttpResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

namespace {

// The one source for removing, adding and writing out these headers, so a change here reaches all
// three. Names and values go into cors_header_lines unchecked, so they must be free of line
// breaks, and no name may be a framing header.
constexpr std::pair<std::string_view, std::string_view> cors_headers[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods",
     "GET, PUT, POST, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Depth, Destination, Overwrite, Authorization, X-Requested-With"},
    {"Access-Control-Expose-Headers", "Content-Type, Content-Length, ETag, Last-Modified, DAV"},
    {"Access-Control-Max-Age", "86400"},
};

}  // namespace

void remove_cors_headers(HttpResponse& response) {
  std::erase_if(response.headers, [](const auto& header) {
    return std::any_of(std::begin(cors_headers), std::end(cors_headers),
                       [&](const auto& c) { return header_name_equals(header.first, c.first); });
  });
}

void add_cors_headers(HttpResponse& response) {
  // Headers of these names go, whatever their case; the five come last, in this order.
  remove_cors_headers(response);
  // One reservation for the whole set, so the loop does not reallocate.
  response.headers.reserve(response.headers.size() + std::size(cors_headers));
  for (const auto& [name, value] : cors_headers) response.headers.emplace_back(name, value);
}

// The lines are joined once, in table order, and the view stays valid until the program ends. A
// line reads "Access-Control-Max-Age: 86400" and CRLF; the empty line that ends a header is not
// included.
std::string_view cors_header_lines() {
  static const std::string lines = [] {
    std::string text;
    for (const auto& [name, value] : cors_headers) {
      text.append(name).append(": ").append(value).append("\r\n");
    }
    return text;
  }();
  return lines;
}

// The path is cut once for both the log and the routing, so the log line does not show the query.
// The request goes on whole, and the front ends still find the query in its target.
Answer start_request(const HttpRequest& request, const std::shared_ptr<ServerState>& state) {
  std::string_view path = request_path(request.target);
  log_line({"[HTTP] ", request.method, " ", path});
  return route(request, path, state);
}

}  // namespace zq::server
