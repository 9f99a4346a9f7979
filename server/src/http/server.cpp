// The Unix-socket HTTP/1.1 server: socket path, bind, the accept loop until SIGINT, and one
// coroutine per connection that reads requests, hands them to the router on a blocking worker and
// writes the answers. The one place that knows the HTTP library.
#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "http/response_head.h"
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
// Uploads to the plain-file areas larger than this (or of unknown length) are written to a temporary
// file as they arrive instead of being held in memory, up to the larger limit.
constexpr uint64_t spool_threshold_bytes = uint64_t{1} << 20;
constexpr uint64_t max_spooled_body_bytes = uint64_t{16} << 30;
// Read buffer room per connection: for a request header (with a small body, if it comes along), and
// at most for a body. A connection that needed more than a quarter of the latter gives it back
// between requests.
constexpr size_t header_read_bytes = 4096;
constexpr size_t body_read_bytes = size_t{64} << 10;
// How long a lone connection's next request is looked for before the thread goes to sleep for it.
constexpr std::chrono::microseconds lone_connection_wait{20};
// How often a request held up on its I/O thread is tried there again before a blocking worker gets it.
constexpr int max_no_wait_retries = 3;

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

bool is_expect_continue(std::string_view value) {
  return value.size() == 12 && header_name_equals(value, "100-continue");
}

template <class Body>
HttpRequest plain_request_head(http::request<Body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.headers.reserve(std::distance(message.begin(), message.end()));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

HttpRequest to_plain_request(http::request<http::string_body>& message) {
  HttpRequest request = plain_request_head(message);
  request.body = std::move(message.body());
  return request;
}

// A PUT to the files API or WebDAV whose body is large or of unknown length.
bool is_spooled_upload(const http::request_parser<http::string_body>& parser) {
  const http::request<http::string_body>& message = parser.get();
  if (message.method() != http::verb::put) return false;
  const std::string_view path = request_path(message.target());
  if (!path.starts_with("/webdav/") && !path.starts_with("/api/files/")) return false;
  if (parser.chunked()) return true;
  const auto length = parser.content_length();
  return length && *length > spool_threshold_bytes;
}

// A new empty file in the temporary directory for one spooled body; empty when none can be made.
std::string make_spool_file() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "zq-upload-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return {};
  ::close(fd);
  return name;
}

// Reads the body of a spooled upload into a temporary file. The request comes back with
// `body_file` set (or `body_error` when the body could not be read whole); the caller removes the
// file once the request has been answered.
asio::awaitable<HttpRequest> read_spooled_body(stream_protocol::socket& socket, beast::flat_buffer& buffer,
                                               http::request_parser<http::string_body>& header_parser,
                                               boost::system::error_code& body_ec) {
  http::request_parser<http::file_body> parser(std::move(header_parser));
  parser.body_limit(max_spooled_body_bytes);
  HttpRequest request = plain_request_head(parser.get());
  const std::string spool = make_spool_file();
  beast::error_code open_ec;
  if (!spool.empty()) parser.get().body().open(spool.c_str(), beast::file_mode::write, open_ec);
  if (spool.empty() || open_ec) {
    body_ec = spool.empty() ? boost::system::error_code(errno, boost::system::system_category()) : open_ec;
    if (!spool.empty()) ::unlink(spool.c_str());
    request.body_error = body_ec.message();
    co_return request;
  }
  if (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, with_error);
    body_ec = ec;
  }
  parser.get().body().close();
  request.body_file = spool;
  if (body_ec) request.body_error = body_ec.message();
  co_return request;
}

http::response<http::string_body> to_library_response(HttpResponse&& plain, unsigned version,
                                                      bool keep_alive) {
  http::response<http::string_body> message;
  message.version(version);
  message.result(static_cast<unsigned>(plain.status));
  for (auto& [name, value] : plain.headers) message.insert(name, value);
  // These statuses never carry a body, and the library refuses to frame one.
  const bool bodiless = is_bodiless_status(plain.status);
  if (!bodiless) message.body() = std::move(plain.body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  // Not even a zero Content-Length may go with these statuses.
  if (bodiless) message.erase(http::field::content_length);
  return message;
}

// Writes the response; to a HEAD request only its header, with the Content-Length of the body.
// The socket is in non-blocking mode.
asio::awaitable<boost::system::error_code> write_response(stream_protocol::socket& socket,
                                                          http::response<http::string_body>& message,
                                                          bool head_only) {
  http::response_serializer<http::string_body> serializer(message);
  // Mostly the socket takes the whole response at once: written straight away, it needs no trip
  // through the scheduler. What it cannot take yet is written once it can.
  beast::error_code ec;
  if (head_only) {
    http::write_header(socket, serializer, ec);
  } else {
    http::write(socket, serializer, ec);
  }
  if (!is_would_block(ec)) co_return ec;
  if (head_only) {
    auto [async_ec, n] = co_await http::async_write_header(socket, serializer, with_error);
    co_return async_ec;
  }
  auto [async_ec, n] = co_await http::async_write(socket, serializer, with_error);
  co_return async_ec;
}

// Writes a response whose header is made already, and its body (empty for none). The socket is in
// non-blocking mode.
asio::awaitable<boost::system::error_code> write_head_and_body(stream_protocol::socket& socket,
                                                               const std::string& head,
                                                               std::string_view body) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
  // Mostly the socket takes the whole response at once: written straight away, it needs no trip
  // through the scheduler. What it cannot take yet is written once it can.
  boost::system::error_code ec;
  size_t sent = asio::write(socket, buffers, ec);
  if (!is_would_block(ec)) co_return ec;
  const size_t from_head = std::min(sent, head.size());
  buffers[0] += from_head;
  buffers[1] += sent - from_head;
  auto [async_ec, n] = co_await asio::async_write(socket, buffers, with_error);
  co_return async_ec;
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

// Connections being served, over all I/O threads.
std::atomic<int> open_connections{0};

// A client alone on the server mostly sends its next request within microseconds of receiving an
// answer. Going to sleep in the event wait and being woken for it costs more than that on a virtual
// machine, so for a lone connection the next header is tried for a few microseconds first. With
// other connections open the thread has their work to do instead.
void wait_briefly_for_header(stream_protocol::socket& socket, beast::flat_buffer& buffer,
                             http::request_parser<http::string_body>& parser,
                             boost::system::error_code& ec) {
  const auto until = std::chrono::steady_clock::now() + lone_connection_wait;
  do {
    http::read_header(socket, buffer, parser, ec);
  } while (is_would_block(ec) && std::chrono::steady_clock::now() < until);
}

void log_connection_error(const boost::system::error_code& ec) {
  log_line("[Server] Connection error: " + ec.message());
}

// Serves requests on one connection, one after the other, until the client closes it or an error
// ends it.
asio::awaitable<void> serve_connection(stream_protocol::socket socket, std::shared_ptr<ServerState> state,
                                       Runtime& runtime) {
  open_connections.fetch_add(1, std::memory_order_relaxed);
  struct Counted {
    ~Counted() { open_connections.fetch_sub(1, std::memory_order_relaxed); }
  } counted;
  {
    // For the reads and writes tried straight away before waiting (request bodies, responses).
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
  }
  beast::flat_buffer buffer;
  // The next request's header is looked for straight away, which spares a trip through the
  // scheduler when it has arrived already (as it often has with several connections busy). Only
  // every other request, though, so that the other connections of the thread get their turn
  // whatever this one's client keeps sending; and a look that found nothing (a call more than the
  // trip alone) makes the next few requests go through the scheduler at once. A connection alone on
  // the server has no others to give way to: its next header is looked for a little longer.
  constexpr int max_looks_in_a_row = 1;
  constexpr int requests_without_look_after_a_miss = 4;
  int looks_in_a_row = 0;
  int requests_without_look = 0;
  for (;;) {
    // The reads take as much as the buffer has room for: room for a whole header (and a small body
    // with it) at once, rather than the library's 512 bytes at a time.
    if (buffer.capacity() > body_read_bytes / 4 && buffer.size() == 0) buffer.shrink_to_fit();
    if (buffer.capacity() < header_read_bytes) buffer.reserve(header_read_bytes);
    http::request_parser<http::string_body> parser;
    // The header is read with the larger limit; the limit that applies is set once the request is
    // known to be a spooled upload or not.
    parser.body_limit(max_spooled_body_bytes);

    boost::system::error_code header_ec = asio::error::would_block;
    if (open_connections.load(std::memory_order_relaxed) == 1) {
      wait_briefly_for_header(socket, buffer, parser, header_ec);
    } else {
      const bool look = looks_in_a_row < max_looks_in_a_row && requests_without_look == 0;
      if (look) {
        http::read_header(socket, buffer, parser, header_ec);
        ++looks_in_a_row;
        if (is_would_block(header_ec)) requests_without_look = requests_without_look_after_a_miss;
      } else if (requests_without_look > 0) {
        --requests_without_look;
      }
    }
    if (is_would_block(header_ec)) {
      looks_in_a_row = 0;
      auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, with_error);
      header_ec = ec;
    }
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

    const unsigned version = parser.get().version();
    const bool head_only = parser.get().method() == http::verb::head;
    const bool wants_keep_alive = parser.get().keep_alive();
    const bool spooled = is_spooled_upload(parser);
    if (!spooled) {
      const auto length = parser.content_length();
      if (length && *length > max_body_bytes) {
        log_connection_error(http::error::body_limit);
        co_await refuse_too_large(socket, version);
        co_return;
      }
      parser.body_limit(max_body_bytes);
    }

    if (!parser.is_done()) {
      // Room for the body, or for a good part of a large one, so it arrives in few reads.
      const auto length = parser.content_length();
      const size_t room = static_cast<size_t>(std::min<uint64_t>(length.value_or(body_read_bytes), body_read_bytes));
      if (buffer.capacity() < buffer.size() + room) buffer.reserve(buffer.size() + room);
    }

    boost::system::error_code body_ec;
    HttpRequest request;
    if (spooled) {
      request = co_await read_spooled_body(socket, buffer, parser, body_ec);
    } else {
      if (!parser.is_done()) {
        // Mostly the body has arrived with the header or right behind it: read straight away, it
        // needs no trip through the scheduler. What has not arrived yet is read once it does.
        http::read(socket, buffer, parser, body_ec);
        if (is_would_block(body_ec)) {
          auto [ec, n] = co_await http::async_read(socket, buffer, parser, with_error);
          body_ec = ec;
        }
      }
      if (body_ec != http::error::body_limit) {
        request = to_plain_request(parser.get());
        if (body_ec) request.body_error = body_ec.message();
      }
    }
    // Whatever the handler leaves of a spooled body is removed once the request is answered.
    struct SpoolCleanup {
      std::optional<std::string> path;
      ~SpoolCleanup() {
        if (path) ::unlink(path->c_str());
      }
    } cleanup{request.body_file};
    if (body_ec == http::error::body_limit) {
      log_connection_error(body_ec);
      co_await refuse_too_large(socket, version);
      co_return;
    }
    const bool keep_alive = wants_keep_alive && !body_ec;

    // What can be answered without waiting (fixed answers, small files the page cache holds, small
    // uploads, short JSON-RPC reads on a database that is free) costs less than the trip to a
    // blocking worker and back; whatever may block (the other JSON-RPC methods, listings, large
    // files, the other file operations) makes that trip.
    Answer answer = start_request(request, state);
    // (An if, not a conditional expression: GCC 12 miscompiles co_await inside ?:.)
    for (int tries = 0; !answer.response && answer.retry && tries < max_no_wait_retries; ++tries) {
      // Whatever else this thread has ready is served first; the retry does not wait either.
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
      answer.response = answer.retry();
    }
    // Released once the response is out (or the connection is gone).
    std::shared_ptr<void> after_sent = std::move(answer.after_sent);
    HttpResponse plain;
    if (answer.response) {
      plain = std::move(*answer.response);
    } else {
      plain = co_await runtime.run_blocking([&answer] { return answer.rest(); });
    }
    // The header is written out here in one piece, as the library would write it, the CORS headers
    // last as ready-made lines; the library writes the few responses this does not cover.
    remove_cors_headers(plain);
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(plain.status));
    std::optional<std::string> head = response_head(plain, reason, version, keep_alive, cors_header_lines());
    boost::system::error_code write_ec;
    if (head) {
      std::string_view body;
      if (!head_only && !is_bodiless_status(plain.status)) body = plain.body;
      write_ec = co_await write_head_and_body(socket, *head, body);
    } else {
      add_cors_headers(plain);
      http::response<http::string_body> response = to_library_response(std::move(plain), version, keep_alive);
      write_ec = co_await write_response(socket, response, head_only);
    }
    answer.close_after_sent.reset();
    // Let go of on a blocking worker: giving a replaced file's space back is file-system work.
    if (after_sent) asio::post(runtime.blocking(), [held = std::move(after_sent)]() mutable { held.reset(); });
    if (write_ec) {
      log_connection_error(write_ec);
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
    // Connections are spread over the I/O threads' contexts, not the acceptor's strand: they run in
    // parallel, and each is served by one thread from start to end.
    auto [ec, socket] = co_await acceptor.async_accept(runtime.next_io(), with_error);
    if (!acceptor.is_open()) co_return;  // closed by the shutdown signal
    if (ec) {
      log_line("[Server] Accept error: " + ec.message());
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), state, runtime),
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
    runtime.stop_io();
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
