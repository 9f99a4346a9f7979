// The QUIC transport of synchronisation: UDP endpoints (a server that accepts connections with a fresh
// self-signed certificate, or a client that connects to one, accepting any certificate), their
// connections, and bidirectional byte streams on them. Everything here blocks the calling thread and
// may be called from any thread: each endpoint runs its packets, timers and TLS on a thread of its
// own, so a caller that waits (for the database, say) never holds up acknowledgements.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

namespace detail {
struct QuicEndpointState;
struct QuicConnectionState;
struct QuicStreamState;
}  // namespace detail

// An IPv4 or IPv6 address with a port.
class SocketAddress {
 public:
  // "a.b.c.d:port" or "[v6]:port"; host names are not resolved. SyncError "invalid socket address
  // syntax" for anything else.
  static Result<SocketAddress> parse(std::string_view text);
  static SocketAddress any_v4() { return SocketAddress(false); }  // 0.0.0.0:0
  static SocketAddress any_v6() { return SocketAddress(true); }   // [::]:0

  bool is_v6() const { return v6_; }
  std::uint16_t port() const { return port_; }
  // Network byte order; IPv4 uses the first 4 bytes.
  const std::array<std::uint8_t, 16>& address_bytes() const { return address_; }
  // "127.0.0.1:4443", "[::1]:4443".
  std::string to_string() const;

  static SocketAddress from_bytes(bool v6, const std::array<std::uint8_t, 16>& address, std::uint16_t port);

 private:
  explicit SocketAddress(bool v6) : v6_(v6) {}
  bool v6_ = false;
  std::array<std::uint8_t, 16> address_{};
  std::uint16_t port_ = 0;
};

struct QuicOptions {
  // A connection on which nothing arrives for this long is closed (both ends announce it; the
  // shorter one wins). A connect that gets no answer fails after it too.
  std::chrono::milliseconds idle_timeout{30000};
};

// One bidirectional stream. Moving is allowed; the stream's buffers live as long as any handle or
// the connection needs them.
class QuicStream {
 public:
  QuicStream(QuicStream&&) noexcept;
  QuicStream& operator=(QuicStream&&) noexcept;
  ~QuicStream();

  // Waits for data. Buffered bytes come first; then 0 once the peer finished its direction, or the
  // SyncError of a reset stream ("stream reset by peer (code N)") or of the connection.
  Result<std::size_t> read_some(std::span<char> buffer);
  // As read_some, but absent when nothing arrived (and nothing ended) within `wait`.
  Result<std::optional<std::size_t>> read_some_within(std::span<char> buffer, std::chrono::milliseconds wait);
  // Queues the bytes for sending and returns once no more than a few MiB of what was written are
  // still unacknowledged. SyncError when the connection or the stream can no longer send.
  Status write_all(std::string_view bytes);
  // As write_all, but the stream may keep `bytes`' own buffer instead of copying its bytes. `bytes`
  // then holds a buffer the caller may fill again: one of an earlier such write whose bytes the peer
  // has acknowledged, or an empty string.
  Status write_swapping(std::string& bytes);
  // Queues `last_bytes` (as write_all does) and finishes this direction after them, in one step.
  Status finish(std::string_view last_bytes = {});
  // Waits until the stream is done both ways (the peer has every byte and the end of this direction,
  // and has ended its own), or until the peer closed the connection without error. SyncError for any
  // other end of the connection, or "timed out waiting for the peer to finish" at `deadline`.
  Status wait_closed(std::chrono::steady_clock::time_point deadline);
  // The buffers of earlier writes whose bytes the peer has acknowledged, which the stream kept for
  // writes to come; they leave the stream.
  std::vector<std::string> take_returned_buffers();

 private:
  friend class QuicConnection;
  QuicStream(std::shared_ptr<detail::QuicEndpointState> endpoint,
             std::shared_ptr<detail::QuicConnectionState> connection,
             std::shared_ptr<detail::QuicStreamState> stream);
  Status write(std::string_view bytes, bool finish);
  // read_some, giving up (absent) at `deadline` when one is given.
  Result<std::optional<std::size_t>> read_until(std::span<char> buffer,
                                                std::optional<std::chrono::steady_clock::time_point> deadline);
  std::shared_ptr<detail::QuicEndpointState> endpoint_;
  std::shared_ptr<detail::QuicConnectionState> connection_;
  std::shared_ptr<detail::QuicStreamState> stream_;
};

// One connection. Dropping the handle closes the connection (without error) unless close() was
// called already.
class QuicConnection {
 public:
  QuicConnection(QuicConnection&&) noexcept;
  QuicConnection& operator=(QuicConnection&&) noexcept;
  ~QuicConnection();

  // Waits until the handshake is complete; SyncError with the transport's text when it fails.
  Status handshake();
  // Opens a bidirectional stream (client side).
  Result<QuicStream> open_bidi();
  // Waits for the first bidirectional stream the peer opens.
  Result<QuicStream> accept_bidi();
  // Closes the connection: without error when `app_error_code` is 0, else with that application
  // code and `reason`. Idempotent; never waits.
  void close(std::uint64_t app_error_code = 0, std::string_view reason = {});
  // The peer's address.
  SocketAddress remote_address() const;

 private:
  friend class QuicEndpoint;
  QuicConnection(std::shared_ptr<detail::QuicEndpointState> endpoint,
                 std::shared_ptr<detail::QuicConnectionState> connection);
  std::shared_ptr<detail::QuicEndpointState> endpoint_;
  std::shared_ptr<detail::QuicConnectionState> connection_;
};

class QuicEndpoint {
 public:
  // A server endpoint bound at `address`, with a new ECDSA P-256 certificate for "localhost".
  // SyncError with the certificate generator's or TLS library's text; Io when the socket cannot be
  // bound; SyncError with the system's text when the endpoint's thread cannot start.
  static Result<std::shared_ptr<QuicEndpoint>> bind_server(const SocketAddress& address,
                                                           QuicOptions options = {});
  // A client endpoint bound at `local` (normally 0.0.0.0:0 or [::]:0). Errors as for bind_server.
  static Result<std::shared_ptr<QuicEndpoint>> client(const SocketAddress& local, QuicOptions options = {});

  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // The address the socket is bound to (with the port the system chose for port 0).
  SocketAddress local_address() const;

  // Server: waits for the next connection a client started; its handshake proceeds without waiting
  // for this call. SyncError "No connection" once the endpoint is closed.
  Result<QuicConnection> accept();
  // Client: starts a connection to `remote` with the server name "localhost"; wait for it with
  // handshake(). At most one connection per client endpoint.
  Result<QuicConnection> connect(const SocketAddress& remote);

  // Closes every connection and stops the endpoint's thread; waiting calls return with errors and
  // accept() with "No connection". Idempotent.
  void close();
  // True once the endpoint is closed or its thread has stopped.
  bool closed() const;

 private:
  explicit QuicEndpoint(std::shared_ptr<detail::QuicEndpointState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::QuicEndpointState> state_;
};

}  // namespace zq
