// The sync server: a QUIC endpoint that serves inbound sessions one connection at a time, finding the
// repository by the project code the client names, and the server's half of the session.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "zelk_quarvel/error.h"
#include "zelk_quarvel/sync/protocol.h"
#include "zelk_quarvel/sync/quic.h"

namespace zq {

class Database;
class Repository;

class QuicServer {
 public:
  // Finds the repository for a project code; null when none is held. Called on the session's thread.
  using Resolver = std::function<std::shared_ptr<const Repository>(std::string_view project_code)>;

  // Binds a server endpoint at `address` ("0.0.0.0:4443", "[::]:4443"; host names are not
  // resolved) with a new self-signed certificate. SyncError "invalid socket address syntax", the
  // certificate's SyncError, or Io for the socket.
  static Result<std::shared_ptr<QuicServer>> bind(std::string_view address, QuicOptions options = {});

  ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  // The bound address, with the port the system chose for port 0.
  SocketAddress local_address() const;

  // Serves exactly one connection and returns the server side's counters. SyncError "No connection"
  // once the server is closed; the transport's text for handshake and stream failures; "Unknown msg
  // type: N" or "Expected HELLO" for a first message other than the greeting (no reply is written);
  // "Project mismatch: no repo registered for project_code <code>" after answering HelloNak;
  // otherwise the session's errors. The connection is closed when the call returns. Blocks; call it
  // from one thread at a time.
  Result<SyncStats> accept_one_with_resolver(const Resolver& resolve, const SyncProgress& progress);

  // Closes the endpoint: a waiting or later accept fails with "No connection" and a running session
  // fails with the transport's error. Idempotent; callable from any thread.
  void close();
  // True once close() was called (or the endpoint stopped for good).
  bool closed() const;

 private:
  QuicServer(std::shared_ptr<QuicEndpoint> endpoint, QuicOptions options)
      : endpoint_(std::move(endpoint)), options_(options) {}

  std::shared_ptr<QuicEndpoint> endpoint_;
  QuicOptions options_;
};

// The server's half of a session after it answered HelloAck: sends its hashes, receives the
// client's, exchanges need lists, sends what the client asked for, receives until Done, then
// finishes its direction (a failure of that last step is ignored). `stats` already holds the greeting.
Status run_session_after_hello(SyncChannel& channel, const Database& db, SyncStats& stats,
                               const SyncProgress& progress);

}  // namespace zq
