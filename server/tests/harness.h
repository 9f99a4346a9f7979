// End-to-end test harness: starts the real server binary on a fresh temporary home, base directory
// and socket directory, and talks HTTP/1.1 to it over its Unix socket with plain POSIX sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "testing/temp_dir.h"

namespace zq::server::testing {

using namespace std::chrono_literals;

// One parsed HTTP response.
struct HttpReply {
  int status = 0;
  HttpHeaders headers;  // in arrival order, names as sent
  std::string body;     // de-chunked when the response was chunked

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// One client connection to a Unix socket. Every read and write is bounded by a timeout.
class HttpConnection {
 public:
  // Absent when the socket cannot be reached.
  static std::optional<HttpConnection> open(const std::filesystem::path& socket_path,
                                            std::chrono::milliseconds timeout = 10s);
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  ~HttpConnection();

  // Sends bytes exactly as given.
  bool send_raw(std::string_view bytes);
  // Reads one response. `head_only`: the response to a HEAD request, which has no body whatever its
  // Content-Length says. Absent on timeout, a closed connection or a malformed response.
  std::optional<HttpReply> read_reply(bool head_only = false);
  // Sends a request with "Host: localhost", Content-Length when a body is given, and `extra_headers`
  // (each "Name: value"), then reads the reply.
  std::optional<HttpReply> request(std::string_view method, std::string_view target,
                                   std::string_view body = {},
                                   const std::vector<std::string>& extra_headers = {});
  // True when the server has closed the connection (a read sees end of stream) within the timeout.
  bool closed_by_peer();

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}
  bool fill();  // reads more bytes into buffer_; false on end of stream, error or timeout
  std::optional<std::string> read_line();
  bool read_exact(size_t n, std::string& out);

  int fd_ = -1;
  std::string buffer_;
};

// The server binary running on its own temporary directories. Stopped with SIGINT (then killed after
// a deadline) when the object goes away.
class ServerProcess {
 public:
  struct Options {
    bool pass_path = true;                // give --path <temp>/base
    std::vector<std::string> extra_args;  // appended to the command line
    bool set_socket_dir = true;           // set ZELK_SOCKET_DIR=<temp>/sock
    // Runs after the directories exist and before the binary starts, with the socket path.
    std::function<void(const std::filesystem::path& socket_path)> before_launch;
  };

  // Starts the binary and waits (bounded) for "[Server] Listening on". On failure returns nullptr
  // and puts the reason, with the server's standard error, into `*why`.
  static std::unique_ptr<ServerProcess> start(const Options& options, std::string* why);
  static std::unique_ptr<ServerProcess> start(std::string* why) { return start(Options{}, why); }

  // Starts the binary on the directories of an earlier (stopped) process, e.g. to restart it.
  static std::unique_ptr<ServerProcess> restart(std::unique_ptr<ServerProcess> stopped, std::string* why);

  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::filesystem::path& root() const { return dir_->path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path base() const { return root() / "base"; }
  std::filesystem::path socket_dir() const { return root() / "sock"; }
  // Where the server binds: below the socket directory, or below the home directory when the
  // socket directory is not set.
  std::filesystem::path socket_path() const {
    return (options_.set_socket_dir ? socket_dir() : home() / "zelk/var/sockets") / "zelk_quarvel" /
           "rpc.sock";
  }
  pid_t pid() const { return pid_; }

  // Everything the server has written to standard error so far.
  std::string stderr_text() const;
  // Waits until standard error contains `text`, or the deadline passes, or the process exits.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds deadline = 10s) const;

  // A new connection to the server's socket; absent when it cannot connect.
  std::optional<HttpConnection> connect() const { return HttpConnection::open(socket_path()); }

  struct Exit {
    bool exited = false;  // exited normally (else killed by a signal or still running)
    int status = -1;      // exit status when `exited`
    std::string stderr_text;
  };
  // Sends SIGINT and waits (bounded) for the exit.
  Exit interrupt(std::chrono::milliseconds deadline = 10s);

 private:
  ServerProcess(std::unique_ptr<zq::testing::TempDir> dir, Options options)
      : dir_(std::move(dir)), options_(std::move(options)) {}
  bool launch(std::string* why);
  std::optional<Exit> reap(std::chrono::milliseconds deadline);

  std::unique_ptr<zq::testing::TempDir> dir_;
  Options options_;
  pid_t pid_ = -1;
  std::filesystem::path stderr_file_;
};

// The path of the server binary under test.
std::filesystem::path server_binary();

// The body of a JSON-RPC request: {"jsonrpc":"2.0","method":method,"params":params_json,"id":id_json},
// params and id left out when empty.
std::string rpc_body(std::string_view method, std::string_view params_json = {},
                     std::string_view id_json = "1");

}  // namespace zq::server::testing
