// Plain HTTP request and response values exchanged between the socket server and the handlers, so
// that the router and the front ends never see the HTTP library's types.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/fd.h"

namespace zq::server {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive comparison, as header names compare.
inline bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One complete request: the body has been read whole before a handler sees it.
struct HttpRequest {
  std::string method;   // as sent, e.g. "GET", "PROPFIND"
  std::string target;   // the request URI as sent, query included
  HttpHeaders headers;  // in arrival order, names as sent
  std::string body;
  // The body was spooled to this temporary file in the system temp directory instead of `body`. A
  // handler may move the file away (an upload renames it into place); whatever is left at this path
  // after the response belongs to the server, which removes it.
  std::optional<std::string> body_file;
  // Set when the body could not be read whole (the client broke off, a malformed chunk): the
  // reader's description. `body` then holds whatever arrived.
  std::optional<std::string> body_error;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (header_name_equals(key, name)) return &value;
    }
    return nullptr;
  }
};

// One complete response. The server adds Content-Length and the connection headers itself.
struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (header_name_equals(key, name)) return &value;
    }
    return nullptr;
  }

  // Replaces every header of that name with one header holding `value`.
  void set_header(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return header_name_equals(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
  }
};

// The part of a request's work that may block (the database, a large file or directory): the server
// runs it on a blocking worker. It may refer to the request, which outlives it.
using BlockingWork = std::function<HttpResponse()>;

// Another try at answering a request on its I/O thread without waiting, once the thread has served
// what else was ready: the response, or absent when it would still have to wait. Like BlockingWork it
// may refer to the request.
using NoWaitRetry = std::function<std::optional<HttpResponse>()>;

// What a handler made of a request on an I/O thread: the response itself, or the work still to do.
struct Answer {
  std::optional<HttpResponse> response;
  BlockingWork rest;  // set when `response` is not
  // May be set with `rest`: tried a few times on the I/O thread before `rest` goes to a blocking
  // worker.
  NoWaitRetry retry;
  // Let go of once the response has been written, on a blocking worker (a replaced file whose
  // release is slow).
  std::shared_ptr<void> after_sent;
  // Closed once the response has been written, right there (the file the response was read from):
  // the client has its answer a close sooner.
  Fd close_after_sent;

  static Answer now(HttpResponse response, std::shared_ptr<void> after_sent = {}) {
    return Answer{std::move(response), {}, {}, std::move(after_sent), Fd()};
  }
  static Answer now(HttpResponse response, Fd close_after_sent) {
    return Answer{std::move(response), {}, {}, {}, std::move(close_after_sent)};
  }
  static Answer later(BlockingWork rest) { return Answer{std::nullopt, std::move(rest), {}, {}, Fd()}; }
};

// The response of `answer`, running the work still to do here: call it from a blocking worker.
inline HttpResponse complete(Answer answer) { return answer.response ? std::move(*answer.response) : answer.rest(); }

}  // namespace zq::server
