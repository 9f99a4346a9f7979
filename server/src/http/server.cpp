// The Unix-socket HTTP/1.1 server: socket path, bind, the accept loop until SIGINT, and one
// coroutine per connection that reads requests, hands them to the router on a blocking worker and
// writes the answers. The one place that knows the HTTP library.
#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "http/router.h"
#include "log.h"
#include "runtime.h"
#include "zelk_quarvel/utf8.h"

namespace zq::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using stream_protocol = asio::local::stream_protocol;
constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// Large enough for whole files sent through JSON-RPC (base64 grows them by a third).
constexpr uint64_t max_body_bytes = uint64_t{256} << 20;

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_expect_continue(std::string_view value) {
  return value.size() == 12 && header_name_equals(value, "100-continue");
}

HttpRequest to_plain_request(http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.headers.reserve(std::distance(message.begin(), message.end()));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

http::response<http::string_body> to_library_response(HttpResponse&& plain, unsigned version,
                                                      bool keep_alive) {
  http::response<http::string_body> message;
  message.version(version);
  message.result(static_cast<unsigned>(plain.status));
  for (auto& [name, value] : plain.headers) message.insert(name, value);
  // These statuses never carry a body, and the library refuses to frame one.
  const bool bodiless = plain.status / 100 == 1 || plain.status == 204 || plain.status == 304;
  if (!bodiless) message.body() = std::move(plain.body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  // Not even a zero Content-Length may go with these statuses.
  if (bodiless) message.erase(http::field::content_length);
  return message;
}

// Writes the response; to a HEAD request only its header, with the Content-Length of the body.
asio::awaitable<boost::system::error_code> write_response(stream_protocol::socket& socket,
                                                          http::response<http::string_body>& message,
                                                          bool head_only) {
  if (head_only) {
    http::response_serializer<http::string_body> serializer(message);
    auto [ec, n] = co_await http::async_write_header(socket, serializer, with_error);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(socket, message, with_error);
  co_return ec;
}

// Answers a body over the limit and lets the connection go: the rest of the body is never read.
asio::awaitable<void> refuse_too_large(stream_protocol::socket& socket, unsigned version) {
  HttpResponse plain = simple_response(413, "Payload Too Large");
  add_cors_headers(plain);
  http::response<http::string_body> message = to_library_response(std::move(plain), version, false);
  co_await write_response(socket, message, false);
  boost::system::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
}

void log_connection_error(const boost::system::error_code& ec) {
  log_line("[Server] Connection error: " + ec.message());
}

// Serves requests on one connection, one after the other, until the client closes it or an error
// ends it.
asio::awaitable<void> serve_connection(stream_protocol::socket socket, std::shared_ptr<ServerState> state,
                                       Runtime& runtime) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(max_body_bytes);

    auto [header_ec, header_bytes] = co_await http::async_read_header(socket, buffer, parser, with_error);
    if (header_ec == http::error::body_limit) {
      log_connection_error(header_ec);
      co_await refuse_too_large(socket, parser.get().version());
      co_return;
    }
    if (header_ec) {
      // A client that closes between requests ends the connection normally.
      if (header_ec != http::error::end_of_stream) log_connection_error(header_ec);
      co_return;
    }

    if (const auto expect = parser.get().find(http::field::expect);
        expect != parser.get().end() && is_expect_continue(expect->value()) && !parser.is_done()) {
      static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(interim), with_error);
      if (ec) {
        log_connection_error(ec);
        co_return;
      }
    }

    boost::system::error_code body_ec;
    if (!parser.is_done()) {
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, with_error);
      body_ec = ec;
    }
    if (body_ec == http::error::body_limit) {
      log_connection_error(body_ec);
      co_await refuse_too_large(socket, parser.get().version());
      co_return;
    }

    http::request<http::string_body>& message = parser.get();
    const unsigned version = message.version();
    const bool head_only = message.method() == http::verb::head;
    const bool keep_alive = message.keep_alive() && !body_ec;
    HttpRequest request = to_plain_request(message);
    if (body_ec) request.body_error = body_ec.message();

    // The fixed answers cost less than the trip to a blocking worker and back; everything that may
    // block (JSON-RPC methods, files API, WebDAV) makes that trip.
    // (An if, not a conditional expression: GCC 12 miscompiles co_await inside ?:.)
    HttpResponse plain;
    if (is_answered_without_blocking(request)) {
      plain = handle_request(request, state);
    } else {
      plain = co_await runtime.run_blocking([&request, &state] { return handle_request(request, state); });
    }
    http::response<http::string_body> response = to_library_response(std::move(plain), version, keep_alive);
    if (boost::system::error_code ec = co_await write_response(socket, response, head_only)) {
      log_connection_error(ec);
      co_return;
    }
    if (body_ec) {
      log_connection_error(body_ec);
      co_return;
    }
    if (!keep_alive) {
      boost::system::error_code ignored;
      socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(stream_protocol::acceptor& acceptor, std::shared_ptr<ServerState> state,
                                  Runtime& runtime) {
  for (;;) {
    // Connections get the plain io_context, not the acceptor's strand: they run in parallel.
    auto [ec, socket] = co_await acceptor.async_accept(runtime.io(), with_error);
    if (!acceptor.is_open()) co_return;  // closed by the shutdown signal
    if (ec) {
      log_line("[Server] Accept error: " + ec.message());
      continue;
    }
    asio::co_spawn(runtime.io(), serve_connection(std::move(socket), state, runtime),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       log_line(std::string("[Server] Connection error: ") + e.what());
                     } catch (...) {
                       log_line("[Server] Connection error: unknown failure");
                     }
                   });
  }
}

// Binds and serves until SIGINT; the caller's thread runs the runtime meanwhile.
Status listen_uds(Runtime& runtime, const std::filesystem::path& path, std::shared_ptr<ServerState> state) {
  std::error_code ec;
  if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ZelkQuarvelError::sync_error("mkdir: " + os_error_text(ec.value()));
  }
  // Whatever is left at the path (a socket of an earlier run, any file) would make the bind fail.
  std::filesystem::remove(path, ec);

  // The accept loop and the shutdown handler both use the acceptor, from whichever I/O thread runs
  // them; the strand keeps them from running at the same time.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(runtime.io());
  stream_protocol::acceptor acceptor(strand);
  boost::system::error_code bind_ec;
  try {
    // The endpoint refuses a path longer than a socket address holds by throwing.
    stream_protocol::endpoint endpoint(path.string());
    acceptor.open(endpoint.protocol(), bind_ec);
    if (!bind_ec) acceptor.bind(endpoint, bind_ec);
    if (!bind_ec) acceptor.listen(asio::socket_base::max_listen_connections, bind_ec);
  } catch (const boost::system::system_error& e) {
    bind_ec = e.code();
  }
  if (bind_ec) {
    return ZelkQuarvelError::sync_error("Failed to bind " + path.string() + ": " +
                                        os_error_text(bind_ec.value()));
  }

  // Installed before the "Listening" line, so an interrupt sent once it is printed is always ours.
  asio::signal_set signals(runtime.io(), SIGINT);
  log_line("[Server] Listening on unix:" + path.string());

  signals.async_wait(asio::bind_executor(strand, [&](const boost::system::error_code&, int) {
    log_line("[Server] Shutdown signal received");
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Open connections are not waited for: stopping the runtime ends them.
    runtime.io().stop();
  }));
  asio::co_spawn(strand, accept_loop(acceptor, std::move(state), runtime), asio::detached);
  runtime.run();
  return {};
}

}  // namespace

std::optional<std::filesystem::path> socket_path(std::string_view service_name) {
  std::string dir;
  if (std::optional<std::string> env = utf8_env("ZELK_SOCKET_DIR")) {
    dir = std::move(*env);
  } else if (std::optional<std::string> home = utf8_env("HOME")) {
    dir = *home + "/zelk/var/sockets";
  } else {
    return std::nullopt;
  }
  return std::filesystem::path(dir) / "zelk_quarvel" / (std::string(service_name) + ".sock");
}

Status run_server(Runtime& runtime, std::shared_ptr<ServerState> state) {
  std::optional<std::filesystem::path> path = socket_path("rpc");
  if (!path) return ZelkQuarvelError::sync_error("HOME must be set");
  log_line("[Server] Binding to unix:" + path->string());
  log_line("[Server] Server ready!");
  return listen_uds(runtime, *path, std::move(state));
}

}  // namespace zq::server
