// QUIC over ngtcp2 with GnuTLS, on plain non-blocking UDP sockets. Each endpoint owns one thread that
// waits on its socket (ppoll), reads datagrams, runs ngtcp2's timers and writes packets; every ngtcp2
// and GnuTLS call happens on that thread, under the endpoint's mutex. Callers on other threads only
// touch stream buffers under the same mutex, wake the endpoint's thread through an eventfd, and wait
// on the endpoint's condition variable. The only file that includes ngtcp2 or GnuTLS.
#include "zelk_quarvel/sync/quic.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zq {

namespace {

using Clock = std::chrono::steady_clock;

// Our connection ids all have this length, so a short header's destination id can be cut out of a
// datagram before we know which connection it belongs to.
constexpr std::size_t cid_length = 18;
// Transport settings; ngtcp2's own defaults are all zero (no stream, no credit, no idle timeout).
constexpr std::uint64_t initial_max_streams = 100;
constexpr std::uint64_t initial_max_data_bytes = 2 * 1024 * 1024;
constexpr std::uint64_t initial_max_stream_data_bytes = 1024 * 1024;
constexpr std::uint64_t max_window_bytes = 24 * 1024 * 1024;
constexpr std::uint64_t max_stream_window_bytes = 16 * 1024 * 1024;
// Sent data stays in chunks of this size that never move until acknowledged (ngtcp2 keeps pointers
// into them), and write_all() waits while more than the high-water mark is unacknowledged.
constexpr std::size_t send_chunk_bytes = 64 * 1024;
constexpr std::uint64_t send_high_water_bytes = 8 * 1024 * 1024;
// Acknowledged chunks a stream keeps for reuse: 2 MiB.
constexpr std::size_t spare_send_chunks = 32;
// Acknowledged buffers of write_swapping a stream keeps to hand back.
constexpr std::size_t returned_buffers = 8;
// Writes copy runs of at least send_chunk_bytes into buffers of their own of up to this size.
constexpr std::size_t copied_run_bytes = 1024 * 1024;
constexpr std::size_t max_vecs_per_packet = 16;
// Received-data credit goes back to the peer in steps of this size, or when the buffer runs empty.
constexpr std::uint64_t credit_step_bytes = 64 * 1024;
// Datagrams drained per wake-up before the acknowledgements go out.
constexpr std::size_t receive_batch = 128;
constexpr std::size_t max_datagram_bytes = 64 * 1024;
// Packets of one connection written in a row leave in one system call that the kernel cuts into the
// same datagrams again (segmentation offload): at most this many, and this many bytes, per call.
constexpr std::size_t max_segments_per_send = 64;
constexpr std::size_t max_bytes_per_send = 60 * 1024;
constexpr int socket_buffer_bytes = 4 * 1024 * 1024;
// A server keeps at most this many connections, of which at most this many wait to be accepted.
constexpr std::size_t max_connections = 64;
constexpr std::size_t max_pending_accepts = 16;
constexpr std::uint64_t closing_pto_multiple = 3;

// TLS 1.3 only, with the cipher suites and groups QUIC uses. The client offers exactly three
// signature schemes: RSA PKCS#1 SHA-256, ECDSA P-256 SHA-256 and Ed25519.
constexpr const char* server_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+GROUP-SECP521R1";
constexpr const char* client_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+GROUP-SECP521R1:-SIGN-ALL:+SIGN-RSA-SHA256:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EdDSA-Ed25519";
constexpr std::string_view server_name = "localhost";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

ZelkQuarvelError sync_error(std::string text) { return ZelkQuarvelError::sync_error(std::move(text)); }

void global_tls_init() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

void random_bytes(std::uint8_t* out, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, out, n); }

// ---------------------------------------------------------------------------------------------------
// Addresses

struct RawAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

RawAddress to_raw(const SocketAddress& address) {
  RawAddress raw;
  if (address.is_v6()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&raw.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port());
    std::memcpy(&in6->sin6_addr, address.address_bytes().data(), 16);
    raw.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&raw.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port());
    std::memcpy(&in4->sin_addr, address.address_bytes().data(), 4);
    raw.length = sizeof(sockaddr_in);
  }
  return raw;
}

SocketAddress from_raw(const RawAddress& raw) {
  std::array<std::uint8_t, 16> bytes{};
  if (raw.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&raw.storage);
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    return SocketAddress::from_bytes(true, bytes, ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&raw.storage);
  std::memcpy(bytes.data(), &in4->sin_addr, 4);
  return SocketAddress::from_bytes(false, bytes, ntohs(in4->sin_port));
}

// ---------------------------------------------------------------------------------------------------
// TLS credentials

struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Credentials() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

// A self-signed certificate for "localhost" with a fresh ECDSA P-256 key, signed with SHA-256.
Status make_server_credentials(Credentials& out) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto cleanup = [&] {
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  };
  auto fail = [&](int rv) {
    cleanup();
    return sync_error(gnutls_strerror(rv));
  };
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return fail(rv);
  rv =
      gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return fail(rv);
  rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return fail(rv);
  std::uint8_t serial[16];
  random_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  std::time_t now = std::time(nullptr);
  static constexpr std::string_view common_name = "zelk quarvel sync";
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 10LL * 365 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                          static_cast<unsigned>(common_name.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, server_name.data(),
                                                 static_cast<unsigned>(server_name.size()),
                                                 GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rv = gnutls_x509_crt_set_basic_constraints(crt, 0, -1)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0) {
    return fail(rv);
  }
  rv = gnutls_certificate_allocate_credentials(&out.cred);
  if (rv < 0) return fail(rv);
  rv = gnutls_certificate_set_x509_key(out.cred, &crt, 1, key);
  if (rv < 0) return fail(rv);
  cleanup();
  return {};
}

// The client accepts whatever certificate the server presents: there is no trust store and the
// verifier says yes to everything.
int accept_any_certificate(gnutls_session_t) { return 0; }

Status make_client_credentials(Credentials& out) {
  int rv = gnutls_certificate_allocate_credentials(&out.cred);
  if (rv < 0) return sync_error(gnutls_strerror(rv));
  gnutls_certificate_set_verify_function(out.cred, accept_any_certificate);
  return {};
}

// Text for a peer's CONNECTION_CLOSE.
std::string peer_close_text(const ngtcp2_connection_close_error& error) {
  std::string text;
  if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = "closed by peer: application error " + std::to_string(error.error_code);
  } else if (error.error_code >= 0x100 && error.error_code < 0x200) {
    auto alert = static_cast<gnutls_alert_description_t>(error.error_code - 0x100);
    const char* name = gnutls_alert_get_strname(alert);
    text = "closed by peer: TLS alert " + std::string(name != nullptr ? name : std::to_string(alert));
  } else if (error.error_code == NGTCP2_NO_ERROR) {
    text = "closed by peer";
  } else {
    text = "closed by peer: transport error " + std::to_string(error.error_code);
  }
  if (error.reasonlen > 0)
    text += " (" + std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen) + ")";
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// SocketAddress

namespace {

// Decimal digits only, at most 5, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  static const ZelkQuarvelError invalid = sync_error("invalid socket address syntax");
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) return invalid;
  SocketAddress address(v6);
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), address.address_.data()) != 1) return invalid;
  address.port_ = *port;
  return address;
}

SocketAddress SocketAddress::from_bytes(bool v6, const std::array<std::uint8_t, 16>& address,
                                        std::uint16_t port) {
  SocketAddress out(v6);
  out.address_ = address;
  if (!v6) std::fill(out.address_.begin() + 4, out.address_.end(), 0);
  out.port_ = port;
  return out;
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, address_.data(), text, sizeof text);
  if (v6_) return "[" + std::string(text) + "]:" + std::to_string(port_);
  return std::string(text) + ":" + std::to_string(port_);
}

// ---------------------------------------------------------------------------------------------------
// State shared between the endpoint's thread and its callers

namespace detail {

struct QuicStreamState {
  std::int64_t id = 0;

  // Receiving: chunks as they arrived, the read position in the first one.
  std::deque<std::string> rx;
  std::size_t rx_offset = 0;
  std::uint64_t rx_buffered = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  std::uint64_t credit_owed = 0;  // consumed bytes not yet handed back as flow-control credit

  // Sending: stream offsets end >= sent >= acked; tx holds the bytes from tx_base on.
  std::deque<std::string> tx;
  // Acknowledged chunks kept for the next bytes written: memory freed and asked for again is often
  // given back to the system in between, and touching it anew costs a page fault per 4 KiB.
  std::vector<std::string> tx_spare;
  // Buffers taken whole by write_swapping, given back once acknowledged.
  std::vector<std::string> tx_returned;
  std::uint64_t tx_base = 0;
  std::uint64_t tx_end = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_acked = 0;
  bool finish_requested = false;
  bool fin_sent = false;
  bool blocked = false;        // out of stream credit until the peer extends it
  bool write_stopped = false;  // the peer asked us to stop, or the stream can no longer send

  bool closed = false;  // done both ways at the transport
  std::optional<std::uint64_t> close_error_code;
  bool accepted = false;  // handed to accept_bidi()
};

enum class Phase { Handshaking, Open, Closing, Draining, Dead };

struct QuicConnectionState {
  QuicEndpointState* endpoint = nullptr;
  std::weak_ptr<QuicConnectionState> self;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  bool dying = false;  // set before ngtcp2_conn_del: callbacks then touch nothing

  Phase phase = Phase::Handshaking;
  std::string error;  // why the connection can carry no more data
  bool peer_closed_cleanly = false;
  RawAddress remote;
  std::vector<std::string> cids;  // ids under which the endpoint routes datagrams to us

  std::map<std::int64_t, std::shared_ptr<QuicStreamState>> streams;
  std::deque<std::shared_ptr<QuicStreamState>> opened;  // local streams ready for open_bidi()
  int open_requests = 0;

  std::string close_packet;  // our CONNECTION_CLOSE, repeated to every datagram while closing
  Clock::time_point forget_at{};
  bool close_requested = false;
  std::uint64_t close_app_code = 0;
  std::string close_reason;
  bool app_released = false;  // the caller dropped its handle
  bool dirty = false;         // has something to write

  ~QuicConnectionState() {
    dying = true;
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
  }

  bool live() const { return phase == Phase::Handshaking || phase == Phase::Open; }
};

struct QuicEndpointState {
  QuicOptions options;
  bool server = false;
  int fd = -1;
  int wake_fd = -1;
  RawAddress local;
  Credentials credentials;

  std::mutex mutex;
  std::condition_variable changed;
  bool wake_pending = false;
  bool stop_requested = false;
  bool stopped = false;

  std::vector<std::shared_ptr<QuicConnectionState>> connections;
  std::unordered_map<std::string, std::shared_ptr<QuicConnectionState>> routes;
  std::deque<std::shared_ptr<QuicConnectionState>> accept_queue;

  // Datagrams the socket refused for lack of buffer space, sent before anything else: one, or
  // several of blocked_segment bytes each (the last may be shorter) when blocked_segment is set.
  std::string blocked_datagram;
  std::size_t blocked_segment = 0;
  RawAddress blocked_to;
  // Packets written into packet_buffer that have not left yet: batch_count packets, all of
  // batch_segment bytes but the last, which may be shorter.
  std::size_t batch_length = 0;
  std::size_t batch_segment = 0;
  std::size_t batch_count = 0;
  // Cleared when the kernel refuses segmentation offload; datagrams then leave one by one.
  bool segmentation_offload = true;

  std::vector<std::uint8_t> packet_buffer = std::vector<std::uint8_t>(max_datagram_bytes);
  std::vector<std::uint8_t> receive_buffer = std::vector<std::uint8_t>(max_datagram_bytes);

  std::mutex join_mutex;
  std::thread thread;

  ~QuicEndpointState() {
    // Connections (and their TLS sessions) go before the credentials they use.
    accept_queue.clear();
    routes.clear();
    connections.clear();
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Called with the mutex held.
  void wake() {
    if (wake_pending || wake_fd < 0) return;
    wake_pending = true;
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd, &one, sizeof one);
    (void)ignored;
  }

  void run();
  void receive_datagrams(std::vector<std::shared_ptr<QuicConnectionState>>& touched);
  void dispatch(const std::uint8_t* data, std::size_t length, const RawAddress& from,
                std::vector<std::shared_ptr<QuicConnectionState>>& touched);
  std::shared_ptr<QuicConnectionState> accept_new(const std::uint8_t* data, std::size_t length,
                                                  const RawAddress& from);
  void read_packet(QuicConnectionState& c, const std::uint8_t* data, std::size_t length,
                   const RawAddress& from);
  void handle_requests(QuicConnectionState& c);
  void flush(QuicConnectionState& c);
  void close_connection(QuicConnectionState& c, const ngtcp2_connection_close_error& error, std::string text);
  void enter_draining(QuicConnectionState& c, std::string text);
  void forget(QuicConnectionState& c);
  bool send_datagram(const std::uint8_t* data, std::size_t length, const RawAddress& to);
  bool send_datagrams(const std::uint8_t* data, std::size_t length, std::size_t segment,
                      const RawAddress& to);
  bool send_batch(const RawAddress& to);
  Clock::time_point next_deadline(Clock::time_point now);
  void handle_timers(Clock::time_point now);
  void stop_all();

  void route(const std::string& cid, const std::shared_ptr<QuicConnectionState>& c) {
    routes[cid] = c;
    c->cids.push_back(cid);
  }
};

}  // namespace detail

namespace {

using detail::Phase;
using detail::QuicConnectionState;
using detail::QuicEndpointState;
using detail::QuicStreamState;

QuicConnectionState* state_of(void* user_data) { return static_cast<QuicConnectionState*>(user_data); }

std::shared_ptr<QuicStreamState> stream_for(QuicConnectionState& c, std::int64_t id) {
  auto found = c.streams.find(id);
  if (found != c.streams.end()) return found->second;
  auto stream = std::make_shared<QuicStreamState>();
  stream->id = id;
  c.streams.emplace(id, stream);
  return stream;
}

bool remote_initiated(const QuicConnectionState& c, std::int64_t id) {
  bool client_initiated = (id & 1) == 0;
  return c.server == client_initiated;
}

// Drops sent chunks that the peer has acknowledged completely. The chunk being filled stays.
void release_acked(QuicStreamState& s) {
  while (s.tx.size() > 1 || (!s.tx.empty() && s.tx.front().size() == s.tx.front().capacity())) {
    const std::string& front = s.tx.front();
    if (s.tx_base + front.size() > s.tx_acked) break;
    s.tx_base += front.size();
    if (front.capacity() > send_chunk_bytes) {
      if (s.tx_returned.size() < returned_buffers) s.tx_returned.push_back(std::move(s.tx.front()));
    } else if (s.tx_spare.size() < spare_send_chunks) {
      s.tx_spare.push_back(std::move(s.tx.front()));
      s.tx_spare.back().clear();
    }
    s.tx.pop_front();
  }
}

// ---- ngtcp2 callbacks: they record what happened; waiting callers are woken after the batch.

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  QuicConnectionState* c = state_of(user_data);
  if (c->phase == Phase::Handshaking) c->phase = Phase::Open;
  return 0;
}

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t length, void* user_data, void*) {
  QuicConnectionState* c = state_of(user_data);
  if (c->dying) return 0;
  std::shared_ptr<QuicStreamState> s = stream_for(*c, stream_id);
  if (length > 0) {
    s->rx.emplace_back(reinterpret_cast<const char*>(data), length);
    s->rx_buffered += length;
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->fin_received = true;
  return 0;
}

int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  QuicConnectionState* c = state_of(user_data);
  if (!c->dying) stream_for(*c, stream_id);
  return 0;
}

int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t length, void* user_data, void*) {
  QuicConnectionState* c = state_of(user_data);
  if (c->dying) return 0;
  auto found = c->streams.find(stream_id);
  if (found == c->streams.end()) return 0;
  QuicStreamState& s = *found->second;
  s.tx_acked = std::max(s.tx_acked, offset + length);
  release_acked(s);
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                    std::uint64_t app_error_code, void* user_data, void*) {
  QuicConnectionState* c = state_of(user_data);
  if (c->dying) return 0;
  auto found = c->streams.find(stream_id);
  if (found != c->streams.end()) {
    found->second->closed = true;
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0)
      found->second->close_error_code = app_error_code;
    // Keep unread data reachable through the caller's handle; the table entry goes.
    c->streams.erase(found);
  }
  // The library does not give stream credit back by itself.
  if (remote_initiated(*c, stream_id) && (stream_id & 2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                    void* user_data, void*) {
  QuicConnectionState* c = state_of(user_data);
  if (c->dying) return 0;
  stream_for(*c, stream_id)->reset_code = app_error_code;
  return 0;
}

int on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
  QuicConnectionState* c = state_of(user_data);
  if (c->dying) return 0;
  auto found = c->streams.find(stream_id);
  if (found != c->streams.end()) found->second->write_stopped = true;
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
  QuicConnectionState* c = state_of(user_data);
  if (c->dying) return 0;
  auto found = c->streams.find(stream_id);
  if (found != c->streams.end()) found->second->blocked = false;
  c->dirty = true;
  return 0;
}

int on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  state_of(user_data)->dirty = true;
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { random_bytes(dest, length); }

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                             void* user_data) {
  random_bytes(cid->data, length);
  cid->datalen = length;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  QuicConnectionState* c = state_of(user_data);
  if (!c->dying && c->server) {
    if (std::shared_ptr<QuicConnectionState> self = c->self.lock()) {
      c->endpoint->route(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen), self);
    }
  }
  return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  QuicConnectionState* c = state_of(user_data);
  if (c->dying || !c->server) return 0;
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->endpoint->routes.erase(key);
  std::erase(c->cids, key);
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return state_of(ref->user_data)->conn; }

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb;
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data_offset;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stream_stop_sending;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = on_extend_max_local_streams_bidi;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  return cb;
}

void make_settings(const QuicOptions& options, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  // Left at 0 the connection would count its idle time from the clock's epoch.
  settings.initial_ts = now_ts();
  // An unanswered connect then ends by the idle timeout instead of ngtcp2's own 10 s.
  settings.handshake_timeout = UINT64_MAX;
  settings.max_window = max_window_bytes;
  settings.max_stream_window = max_stream_window_bytes;
  ngtcp2_transport_params_default(&params);
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(options.idle_timeout).count());
  params.initial_max_streams_bidi = initial_max_streams;
  params.initial_max_streams_uni = initial_max_streams;
  params.initial_max_data = initial_max_data_bytes;
  params.initial_max_stream_data_bidi_local = initial_max_stream_data_bytes;
  params.initial_max_stream_data_bidi_remote = initial_max_stream_data_bytes;
  params.initial_max_stream_data_uni = initial_max_stream_data_bytes;
}

ngtcp2_path path_of(QuicEndpointState& ep, RawAddress& remote) {
  ngtcp2_path path{};
  path.local.addr = ep.local.get();
  path.local.addrlen = ep.local.length;
  path.remote.addr = remote.get();
  path.remote.addrlen = remote.length;
  return path;
}

// The TLS session of a new connection. No ALPN is offered or required.
Status attach_tls(QuicConnectionState& c, gnutls_certificate_credentials_t cred) {
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&c.tls, flags);
  if (rv < 0) return sync_error(gnutls_strerror(rv));
  if (gnutls_priority_set_direct(c.tls, c.server ? server_priority : client_priority, nullptr) < 0) {
    return sync_error("no initial cipher suite found");
  }
  rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return sync_error("TLS session cannot be set up for QUIC");
  c.conn_ref.get_conn = get_conn;
  c.conn_ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.conn_ref);
  rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
  if (rv < 0) return sync_error(gnutls_strerror(rv));
  if (!c.server) {
    rv = gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rv < 0) return sync_error(gnutls_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The endpoint's thread

namespace detail {

bool QuicEndpointState::send_datagram(const std::uint8_t* data, std::size_t length, const RawAddress& to) {
  for (;;) {
    ssize_t n = ::sendto(fd, data, length, 0, to.get(), to.length);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      blocked_datagram.assign(reinterpret_cast<const char*>(data), length);
      blocked_segment = 0;
      blocked_to = to;
      return false;
    }
    // Anything else (an unreachable peer, say) loses this datagram only; QUIC resends what matters.
    return true;
  }
}

// `length` bytes cut into datagrams of `segment` bytes (the last may be shorter), in one call when the
// kernel offers segmentation offload. False when the socket had no room: what did not leave waits in
// blocked_datagram.
bool QuicEndpointState::send_datagrams(const std::uint8_t* data, std::size_t length, std::size_t segment,
                                       const RawAddress& to) {
  if (length <= segment || segment == 0) return send_datagram(data, length, to);
  while (segmentation_offload) {
    iovec iov{const_cast<std::uint8_t*>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.get());
    msg.msg_namelen = to.length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto segment_size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &segment_size, sizeof segment_size);
    ssize_t n = ::sendmsg(fd, &msg, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      blocked_datagram.assign(reinterpret_cast<const char*>(data), length);
      blocked_segment = segment;
      blocked_to = to;
      return false;
    }
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      segmentation_offload = false;  // this socket or route cannot cut datagrams: send them one by one
      break;
    }
    return true;  // as for a single datagram: this batch is lost, QUIC resends what matters
  }
  for (std::size_t offset = 0; offset < length; offset += segment) {
    std::size_t size = std::min(segment, length - offset);
    if (!send_datagram(data + offset, size, to)) {
      // The refused datagram is in blocked_datagram; the ones after it wait there too.
      blocked_datagram.assign(reinterpret_cast<const char*>(data + offset), length - offset);
      blocked_segment = segment;
      return false;
    }
  }
  return true;
}

bool QuicEndpointState::send_batch(const RawAddress& to) {
  std::size_t length = batch_length, segment = batch_count > 1 ? batch_segment : 0;
  batch_length = 0;
  batch_segment = 0;
  batch_count = 0;
  if (length == 0) return true;
  return send_datagrams(packet_buffer.data(), length, segment, to);
}

void QuicEndpointState::enter_draining(QuicConnectionState& c, std::string text) {
  c.phase = Phase::Draining;
  if (c.error.empty()) c.error = std::move(text);
  c.forget_at = Clock::now() + std::chrono::nanoseconds(closing_pto_multiple * ngtcp2_conn_get_pto(c.conn));
}

void QuicEndpointState::close_connection(QuicConnectionState& c, const ngtcp2_connection_close_error& error,
                                         std::string text) {
  if (!c.live()) return;
  if (c.error.empty()) c.error = std::move(text);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, packet_buffer.data(),
                                                      packet_buffer.size(), &error, now_ts());
  if (n > 0) {
    c.close_packet.assign(reinterpret_cast<const char*>(packet_buffer.data()), static_cast<std::size_t>(n));
    send_datagram(packet_buffer.data(), static_cast<std::size_t>(n), c.remote);
  }
  c.phase = Phase::Closing;
  c.forget_at = Clock::now() + std::chrono::nanoseconds(closing_pto_multiple * ngtcp2_conn_get_pto(c.conn));
}

void QuicEndpointState::forget(QuicConnectionState& c) {
  c.phase = Phase::Dead;
  if (c.error.empty()) c.error = "connection closed";
  for (const std::string& cid : c.cids) routes.erase(cid);
  c.cids.clear();
  std::erase_if(accept_queue, [&](const auto& queued) { return queued.get() == &c; });
}

void QuicEndpointState::read_packet(QuicConnectionState& c, const std::uint8_t* data, std::size_t length,
                                    const RawAddress& from) {
  if (c.phase == Phase::Closing) {
    // Every datagram of a closing connection is answered with the same CONNECTION_CLOSE.
    if (!c.close_packet.empty()) {
      send_datagram(reinterpret_cast<const std::uint8_t*>(c.close_packet.data()), c.close_packet.size(),
                    c.remote);
    }
    return;
  }
  if (!c.live()) return;
  RawAddress remote = from;
  ngtcp2_path path = path_of(*this, remote);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, length, now_ts());
  c.dirty = true;
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(c.conn, &error);
    c.peer_closed_cleanly = error.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                                ? error.error_code == NGTCP2_NO_ERROR
                                : error.error_code == 0;
    enter_draining(c, peer_close_text(error));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    if (c.error.empty()) c.error = "connection dropped";
    forget(c);
    return;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    close_connection(c, error,
                     "TLS handshake failed: " + std::string(name != nullptr ? name : std::to_string(alert)));
    return;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
  close_connection(c, error, std::string("connection error: ") + ngtcp2_strerror(rv));
}

std::shared_ptr<QuicConnectionState> QuicEndpointState::accept_new(const std::uint8_t* data,
                                                                   std::size_t length,
                                                                   const RawAddress& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, length) != 0) return nullptr;
  if (stop_requested || connections.size() >= max_connections || accept_queue.size() >= max_pending_accepts) {
    return nullptr;
  }
  auto c = std::make_shared<QuicConnectionState>();
  c->self = c;
  c->endpoint = this;
  c->server = true;
  c->remote = from;

  ngtcp2_cid scid;
  scid.datalen = cid_length;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(options, settings, params);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_callbacks callbacks = make_callbacks(true);
  ngtcp2_path path = path_of(*this, c->remote);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                             nullptr, c.get()) != 0) {
    return nullptr;
  }
  if (!attach_tls(*c, credentials.cred)) return nullptr;
  connections.push_back(c);
  route(std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen), c);
  route(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen), c);
  accept_queue.push_back(c);
  return c;
}

void QuicEndpointState::dispatch(const std::uint8_t* data, std::size_t length, const RawAddress& from,
                                 std::vector<std::shared_ptr<QuicConnectionState>>& touched) {
  std::shared_ptr<QuicConnectionState> c;
  if (server) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, length, cid_length) != 0) return;
    auto found = routes.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (found != routes.end()) {
      c = found->second;
    } else {
      c = accept_new(data, length, from);
    }
  } else if (!connections.empty()) {
    c = connections.front();
  }
  if (c == nullptr) return;
  read_packet(*c, data, length, from);
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

void QuicEndpointState::receive_datagrams(std::vector<std::shared_ptr<QuicConnectionState>>& touched) {
  for (std::size_t received = 0; received < receive_batch;) {
    RawAddress from;
    iovec iov{receive_buffer.data(), receive_buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = from.get();
    msg.msg_namelen = sizeof from.storage;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    from.length = msg.msg_namelen;
    // Datagrams the kernel joined on arrival come with their size; each is handled on its own.
    std::size_t segment = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    auto length = static_cast<std::size_t>(n);
    if (segment == 0 || segment >= length) {
      dispatch(receive_buffer.data(), length, from, touched);
      ++received;
      continue;
    }
    for (std::size_t offset = 0; offset < length; offset += segment) {
      dispatch(receive_buffer.data() + offset, std::min(segment, length - offset), from, touched);
      ++received;
    }
  }
}

void QuicEndpointState::handle_requests(QuicConnectionState& c) {
  if (!c.live()) return;
  if (c.close_requested) {
    // What the caller wrote before closing goes out first; the peer reads it before the close.
    flush(c);
    if (!c.live()) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    if (c.close_app_code != 0) {
      ngtcp2_connection_close_error_set_application_error(
          &error, c.close_app_code, reinterpret_cast<const std::uint8_t*>(c.close_reason.data()),
          c.close_reason.size());
    }
    close_connection(c, error, "connection closed");
    return;
  }
  while (c.open_requests > 0 && c.phase == Phase::Open) {
    std::int64_t id = 0;
    if (ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr) != 0) break;  // no stream credit yet
    std::shared_ptr<QuicStreamState> s = stream_for(c, id);
    s->accepted = true;
    c.opened.push_back(s);
    --c.open_requests;
  }
  for (auto& [id, s] : c.streams) {
    if (s->credit_owed > 0) {
      ngtcp2_conn_extend_max_stream_offset(c.conn, id, s->credit_owed);
      ngtcp2_conn_extend_max_offset(c.conn, s->credit_owed);
      s->credit_owed = 0;
    }
  }
}

void QuicEndpointState::flush(QuicConnectionState& c) {
  c.dirty = false;
  if (!c.live()) return;
  if (!blocked_datagram.empty()) {
    std::string waiting = std::move(blocked_datagram);
    blocked_datagram.clear();
    if (!send_datagrams(reinterpret_cast<const std::uint8_t*>(waiting.data()), waiting.size(),
                        blocked_segment, blocked_to)) {
      return;
    }
  }
  ngtcp2_tstamp ts = now_ts();
  std::size_t max_packet = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), packet_buffer.size());
  std::size_t max_packets = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(c.conn) / max_packet);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  std::size_t packets = 0;
  batch_length = 0;
  batch_segment = 0;
  batch_count = 0;
  bool socket_full = false;
  for (;;) {
    if (batch_count >= max_segments_per_send || batch_length + max_packet > max_bytes_per_send) {
      if (!send_batch(c.remote)) {
        socket_full = true;
        break;
      }
    }
    // The stream with something to send: unsent bytes within credit, or an unsent end.
    QuicStreamState* s = nullptr;
    bool connection_credit = ngtcp2_conn_get_max_data_left(c.conn) > 0;
    for (auto& [id, candidate] : c.streams) {
      if (candidate->write_stopped) continue;
      bool has_data = candidate->tx_sent < candidate->tx_end && !candidate->blocked && connection_credit;
      bool has_fin =
          candidate->finish_requested && !candidate->fin_sent && candidate->tx_sent == candidate->tx_end;
      if (has_data || has_fin) {
        s = candidate.get();
        break;
      }
    }
    ngtcp2_vec vecs[max_vecs_per_packet];
    std::size_t vec_count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t stream_id = -1;
    if (s != nullptr) {
      stream_id = s->id;
      std::uint64_t chunk_start = s->tx_base;
      std::uint64_t offered_end = s->tx_sent;
      for (std::string& chunk : s->tx) {
        std::uint64_t chunk_end = chunk_start + chunk.size();
        if (chunk_end > s->tx_sent && vec_count < max_vecs_per_packet) {
          std::uint64_t from = std::max(chunk_start, s->tx_sent) - chunk_start;
          vecs[vec_count].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + from;
          vecs[vec_count].len = chunk.size() - from;
          ++vec_count;
          offered_end = chunk_end;
        }
        chunk_start = chunk_end;
      }
      // The end goes with the last bytes, once they are all on offer.
      if (s->finish_requested && offered_end == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    ngtcp2_pkt_info pi{};
    std::uint8_t* packet = packet_buffer.data() + batch_length;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, packet, max_packet, &written, flags,
                                               stream_id, vecs, vec_count, ts);
    auto account = [&] {
      if (s == nullptr || written < 0) return;
      s->tx_sent += static_cast<std::uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->tx_sent == s->tx_end) s->fin_sent = true;
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s != nullptr) {
        s->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s != nullptr) {
        s->write_stopped = true;
        continue;
      }
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, static_cast<int>(n), nullptr, 0);
      // The packets still waiting would only precede the close; the buffer now carries the close.
      batch_length = 0;
      batch_segment = 0;
      batch_count = 0;
      close_connection(c, error, std::string("connection error: ") + ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    account();
    if (n == 0) break;  // nothing more, or limited by congestion or pacing (the timer brings us back)
    auto size = static_cast<std::size_t>(n);
    if (batch_count > 0 && size > batch_segment) {
      // Only the last datagram of a batch may be shorter: a longer one starts the next batch.
      std::size_t waiting = batch_length;
      if (!send_batch(c.remote)) {
        socket_full = true;  // this packet is lost with the socket full; QUIC resends what matters
        break;
      }
      std::memmove(packet_buffer.data(), packet_buffer.data() + waiting, size);
    }
    if (batch_count == 0) batch_segment = size;
    batch_length += size;
    ++batch_count;
    if (size < batch_segment && !send_batch(c.remote)) {
      socket_full = true;
      break;
    }
    if (++packets >= max_packets) {
      c.dirty = true;  // more next round, after the socket had its turn
      break;
    }
  }
  if (!socket_full) (void)send_batch(c.remote);
  // ngtcp2 0.12 paces with its 333 ms initial RTT until the first RTT sample, which would hold the
  // handshake's last flight and the first stream data back by tens of milliseconds.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(c.conn, &stat);
  if (stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

Clock::time_point QuicEndpointState::next_deadline(Clock::time_point now) {
  Clock::time_point next = now + std::chrono::hours(1);
  for (const auto& c : connections) {
    if (c->dirty && c->live()) return now;
    if (c->live()) {
      ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
      if (expiry != UINT64_MAX) {
        auto at = Clock::time_point(std::chrono::nanoseconds(expiry));
        next = std::min(next, at);
      }
    } else if (c->phase != Phase::Dead) {
      next = std::min(next, c->forget_at);
    }
  }
  return next;
}

void QuicEndpointState::handle_timers(Clock::time_point now) {
  ngtcp2_tstamp ts = now_ts();
  for (const auto& c : connections) {
    if (c->live()) {
      ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
      if (expiry > ts) continue;
      int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        // An idle connection ends silently: the peer's own timer ends it on its side.
        if (c->error.empty()) c->error = "idle timeout";
        forget(*c);
      } else if (rv != 0) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
        close_connection(*c, error, std::string("connection error: ") + ngtcp2_strerror(rv));
      } else {
        c->dirty = true;
      }
    } else if (c->phase != Phase::Dead && c->forget_at <= now) {
      forget(*c);
    }
  }
}

void QuicEndpointState::stop_all() {
  for (const auto& c : connections) {
    // A close the caller asked for goes out as asked (with its error code); the rest end without error.
    if (c->close_requested) handle_requests(*c);
    if (c->live()) {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      close_connection(*c, error, "endpoint closed");
    }
    if (c->error.empty()) c->error = "endpoint closed";
    forget(*c);
  }
  connections.clear();
  accept_queue.clear();
  routes.clear();
  stopped = true;
}

void QuicEndpointState::run() {
  std::unique_lock<std::mutex> lock(mutex);
  std::vector<std::shared_ptr<QuicConnectionState>> touched;
  while (!stop_requested) {
    Clock::time_point now = Clock::now();
    Clock::time_point deadline = next_deadline(now);
    auto wait = std::max(Clock::duration::zero(), deadline - now);
    timespec timeout{};
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_nsec =
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count());
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (blocked_datagram.empty() ? 0 : POLLOUT)), 0},
                     {wake_fd, POLLIN, 0}};
    lock.unlock();
    int ready = ::ppoll(fds, 2, &timeout, nullptr);
    lock.lock();
    if (ready < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      ssize_t ignored = ::read(wake_fd, &count, sizeof count);
      (void)ignored;
      wake_pending = false;
    }
    if (stop_requested) break;
    touched.clear();
    if ((fds[0].revents & POLLOUT) != 0) {
      // The socket has room again for the datagram it refused, and for what waited behind it.
      for (const auto& c : connections) c->dirty = true;
    }
    if ((fds[0].revents & POLLIN) != 0) receive_datagrams(touched);
    handle_timers(Clock::now());
    for (const auto& c : connections) {
      handle_requests(*c);
      if (c->dirty || std::find(touched.begin(), touched.end(), c) != touched.end()) flush(*c);
    }
    // Dead connections leave the table; a caller's handle keeps what it still needs to read.
    std::erase_if(connections, [](const auto& c) { return c->phase == Phase::Dead; });
    changed.notify_all();
  }
  stop_all();
  changed.notify_all();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------
// Endpoint

namespace {

Result<std::shared_ptr<QuicEndpointState>> open_endpoint(const SocketAddress& address, bool server,
                                                         QuicOptions options) {
  global_tls_init();
  auto state = std::make_shared<QuicEndpointState>();
  state->server = server;
  state->options = options;
  Status credentials =
      server ? make_server_credentials(state->credentials) : make_client_credentials(state->credentials);
  if (!credentials) return credentials.error();

  RawAddress raw = to_raw(address);
  state->fd = ::socket(raw.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state->fd < 0) return ZelkQuarvelError::io(errno);
  if (address.is_v6()) {
    // "[::]" then serves IPv4 clients too.
    int off = 0;
    setsockopt(state->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  int size = socket_buffer_bytes;
  setsockopt(state->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(state->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Datagrams may arrive joined (each then handled on its own); without it they arrive one by one.
  int join = 1;
  setsockopt(state->fd, SOL_UDP, UDP_GRO, &join, sizeof join);
  if (::bind(state->fd, raw.get(), raw.length) != 0) return ZelkQuarvelError::io(errno);
  state->local.length = sizeof state->local.storage;
  if (::getsockname(state->fd, state->local.get(), &state->local.length) != 0)
    return ZelkQuarvelError::io(errno);
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) return ZelkQuarvelError::io(errno);
  try {
    state->thread = std::thread([raw_state = state.get()] { raw_state->run(); });
  } catch (const std::system_error& e) {
    return sync_error(e.what());
  }
  return state;
}

}  // namespace

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::bind_server(const SocketAddress& address,
                                                                QuicOptions options) {
  Result<std::shared_ptr<QuicEndpointState>> state = open_endpoint(address, true, options);
  if (!state) return state.error();
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(*state)));
}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::client(const SocketAddress& local, QuicOptions options) {
  Result<std::shared_ptr<QuicEndpointState>> state = open_endpoint(local, false, options);
  if (!state) return state.error();
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(*state)));
}

QuicEndpoint::~QuicEndpoint() { close(); }

SocketAddress QuicEndpoint::local_address() const { return from_raw(state_->local); }

void QuicEndpoint::close() {
  QuicEndpointState& ep = *state_;
  {
    std::lock_guard<std::mutex> lock(ep.mutex);
    ep.stop_requested = true;
    ep.wake();
  }
  ep.changed.notify_all();
  std::lock_guard<std::mutex> join(ep.join_mutex);
  if (ep.thread.joinable()) ep.thread.join();
}

bool QuicEndpoint::closed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stop_requested || state_->stopped;
}

Result<QuicConnection> QuicEndpoint::accept() {
  QuicEndpointState& ep = *state_;
  std::unique_lock<std::mutex> lock(ep.mutex);
  ep.changed.wait(lock, [&] { return ep.stop_requested || ep.stopped || !ep.accept_queue.empty(); });
  if (ep.stop_requested || ep.stopped) return sync_error("No connection");
  std::shared_ptr<QuicConnectionState> c = std::move(ep.accept_queue.front());
  ep.accept_queue.pop_front();
  return QuicConnection(state_, std::move(c));
}

Result<QuicConnection> QuicEndpoint::connect(const SocketAddress& remote) {
  QuicEndpointState& ep = *state_;
  std::lock_guard<std::mutex> lock(ep.mutex);
  if (ep.stop_requested || ep.stopped) return sync_error("endpoint closed");
  if (ep.server || !ep.connections.empty()) return sync_error("endpoint already has a connection");
  if (remote.is_v6() != (ep.local.storage.ss_family == AF_INET6)) {
    return sync_error("address family of " + remote.to_string() + " does not match the local endpoint");
  }
  auto c = std::make_shared<QuicConnectionState>();
  c->self = c;
  c->endpoint = &ep;
  c->remote = to_raw(remote);
  ngtcp2_cid dcid, scid;
  dcid.datalen = cid_length;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = cid_length;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(ep.options, settings, params);
  ngtcp2_callbacks callbacks = make_callbacks(false);
  ngtcp2_path path = path_of(ep, c->remote);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return sync_error(ngtcp2_strerror(rv));
  if (Status tls = attach_tls(*c, ep.credentials.cred); !tls) return tls.error();
  c->dirty = true;  // the first flight goes out on the endpoint's thread
  ep.connections.push_back(c);
  ep.wake();
  return QuicConnection(state_, std::move(c));
}

// ---------------------------------------------------------------------------------------------------
// Connection

QuicConnection::QuicConnection(std::shared_ptr<detail::QuicEndpointState> endpoint,
                               std::shared_ptr<detail::QuicConnectionState> connection)
    : endpoint_(std::move(endpoint)), connection_(std::move(connection)) {}

QuicConnection::QuicConnection(QuicConnection&& other) noexcept = default;

QuicConnection& QuicConnection::operator=(QuicConnection&& other) noexcept {
  if (this != &other) {
    close();
    endpoint_ = std::move(other.endpoint_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

QuicConnection::~QuicConnection() { close(); }

void QuicConnection::close(std::uint64_t app_error_code, std::string_view reason) {
  if (connection_ == nullptr) return;
  QuicEndpointState& ep = *endpoint_;
  std::lock_guard<std::mutex> lock(ep.mutex);
  QuicConnectionState& c = *connection_;
  if (!c.close_requested && c.live()) {
    c.close_requested = true;
    c.close_app_code = app_error_code;
    c.close_reason = std::string(reason.substr(0, 256));
    ep.wake();
  }
}

SocketAddress QuicConnection::remote_address() const { return from_raw(connection_->remote); }

namespace {

// Why a connection can no longer be used, once it cannot.
std::optional<std::string> connection_failure(const QuicEndpointState& ep, const QuicConnectionState& c) {
  if (c.close_requested) return "connection closed";
  if (!c.live()) return c.error.empty() ? std::string("connection closed") : c.error;
  if (ep.stop_requested || ep.stopped) return "endpoint closed";
  return std::nullopt;
}

}  // namespace

Status QuicConnection::handshake() {
  QuicEndpointState& ep = *endpoint_;
  std::unique_lock<std::mutex> lock(ep.mutex);
  QuicConnectionState& c = *connection_;
  ep.changed.wait(lock,
                  [&] { return c.phase != Phase::Handshaking || connection_failure(ep, c).has_value(); });
  if (c.phase == Phase::Open && !c.close_requested && !ep.stop_requested) return {};
  return sync_error(connection_failure(ep, c).value_or("connection closed"));
}

Result<QuicStream> QuicConnection::open_bidi() {
  QuicEndpointState& ep = *endpoint_;
  std::unique_lock<std::mutex> lock(ep.mutex);
  QuicConnectionState& c = *connection_;
  ++c.open_requests;
  ep.wake();
  ep.changed.wait(lock, [&] { return !c.opened.empty() || connection_failure(ep, c).has_value(); });
  if (c.opened.empty()) return sync_error(*connection_failure(ep, c));
  std::shared_ptr<QuicStreamState> s = std::move(c.opened.front());
  c.opened.pop_front();
  return QuicStream(endpoint_, connection_, std::move(s));
}

Result<QuicStream> QuicConnection::accept_bidi() {
  QuicEndpointState& ep = *endpoint_;
  std::unique_lock<std::mutex> lock(ep.mutex);
  QuicConnectionState& c = *connection_;
  std::shared_ptr<QuicStreamState> found;
  ep.changed.wait(lock, [&] {
    for (auto& [id, s] : c.streams) {
      if (!s->accepted && remote_initiated(c, id) && (id & 2) == 0) {
        found = s;
        return true;
      }
    }
    return connection_failure(ep, c).has_value();
  });
  if (found == nullptr) return sync_error(*connection_failure(ep, c));
  found->accepted = true;
  return QuicStream(endpoint_, connection_, std::move(found));
}

// ---------------------------------------------------------------------------------------------------
// Stream

QuicStream::QuicStream(std::shared_ptr<detail::QuicEndpointState> endpoint,
                       std::shared_ptr<detail::QuicConnectionState> connection,
                       std::shared_ptr<detail::QuicStreamState> stream)
    : endpoint_(std::move(endpoint)), connection_(std::move(connection)), stream_(std::move(stream)) {}

QuicStream::QuicStream(QuicStream&&) noexcept = default;
QuicStream& QuicStream::operator=(QuicStream&&) noexcept = default;
QuicStream::~QuicStream() = default;

Result<std::size_t> QuicStream::read_some(std::span<char> buffer) {
  Result<std::optional<std::size_t>> n = read_until(buffer, std::nullopt);
  if (!n) return n.error();
  return **n;
}

Result<std::optional<std::size_t>> QuicStream::read_some_within(std::span<char> buffer,
                                                                 std::chrono::milliseconds wait) {
  return read_until(buffer, std::chrono::steady_clock::now() + wait);
}

Result<std::optional<std::size_t>> QuicStream::read_until(
    std::span<char> buffer, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (buffer.empty()) return std::optional<std::size_t>(0);
  QuicEndpointState& ep = *endpoint_;
  std::unique_lock<std::mutex> lock(ep.mutex);
  QuicConnectionState& c = *connection_;
  QuicStreamState& s = *stream_;
  auto readable = [&] {
    return s.rx_buffered > 0 || s.fin_received || s.reset_code.has_value() ||
           connection_failure(ep, c).has_value();
  };
  if (deadline) {
    if (!ep.changed.wait_until(lock, *deadline, readable)) return std::optional<std::size_t>();
  } else {
    ep.changed.wait(lock, readable);
  }
  if (s.rx_buffered == 0) {
    if (s.reset_code) return sync_error("stream reset by peer (code " + std::to_string(*s.reset_code) + ")");
    if (s.fin_received) return std::optional<std::size_t>(0);
    return sync_error(*connection_failure(ep, c));
  }
  std::size_t copied = 0;
  while (copied < buffer.size() && !s.rx.empty()) {
    std::string& front = s.rx.front();
    std::size_t n = std::min(buffer.size() - copied, front.size() - s.rx_offset);
    std::memcpy(buffer.data() + copied, front.data() + s.rx_offset, n);
    copied += n;
    s.rx_offset += n;
    if (s.rx_offset == front.size()) {
      s.rx.pop_front();
      s.rx_offset = 0;
    }
  }
  s.rx_buffered -= copied;
  s.credit_owed += copied;
  // Credit goes back in steps, and always before the reader would wait for more.
  if (c.live() && (s.credit_owed >= credit_step_bytes || s.rx_buffered == 0)) {
    c.dirty = true;
    ep.wake();
  }
  return std::optional<std::size_t>(copied);
}

namespace {

// Waits until no more than the high-water mark of the stream's bytes are unacknowledged; the error
// when the stream can no longer take bytes.
Status wait_for_send_room(QuicEndpointState& ep, std::unique_lock<std::mutex>& lock, QuicConnectionState& c,
                          QuicStreamState& s) {
  ep.changed.wait(lock, [&] {
    return s.tx_end - s.tx_acked < send_high_water_bytes || s.write_stopped || s.closed ||
           connection_failure(ep, c).has_value();
  });
  if (std::optional<std::string> failure = connection_failure(ep, c)) return sync_error(*failure);
  if (s.write_stopped || s.closed) return sync_error("stream stopped by peer");
  if (s.finish_requested) return sync_error("stream already finished");
  return {};
}

// An acknowledged buffer of the stream to fill again, or an empty string. The caller holds the
// endpoint's lock.
std::string pop_returned_buffer(QuicStreamState& s) {
  if (s.tx_returned.empty()) return {};
  std::string buffer = std::move(s.tx_returned.back());
  s.tx_returned.pop_back();
  return buffer;
}

std::string take_returned_buffer(QuicEndpointState& ep, QuicStreamState& s) {
  std::lock_guard<std::mutex> lock(ep.mutex);
  return pop_returned_buffer(s);
}

// Keeps `buffer` for the stream's next copied run, when it is one worth keeping and there is room.
void keep_returned_buffer(QuicEndpointState& ep, QuicStreamState& s, std::string buffer) {
  std::lock_guard<std::mutex> lock(ep.mutex);
  if (buffer.capacity() > send_chunk_bytes && s.tx_returned.size() < returned_buffers)
    s.tx_returned.push_back(std::move(buffer));
}

}  // namespace

Status QuicStream::write_all(std::string_view bytes) { return write(bytes, false); }

Status QuicStream::finish(std::string_view last_bytes) { return write(last_bytes, true); }

Status QuicStream::write(std::string_view bytes, bool finish) {
  QuicEndpointState& ep = *endpoint_;
  // Long runs are copied into buffers of their own without the endpoint's lock, then queued whole
  // as write_swapping queues them: the endpoint's thread, which sends for every connection of the
  // endpoint, goes on meanwhile instead of waiting for the copy (and for the page faults of fresh
  // memory). The buffers are ones the peer has acknowledged, when there are any.
  if (bytes.size() >= send_chunk_bytes) {
    std::string buffer = take_returned_buffer(ep, *stream_);
    while (bytes.size() >= send_chunk_bytes) {
      const std::size_t n = std::min(bytes.size(), copied_run_bytes);
      buffer.assign(bytes.substr(0, n));
      if (Status queued = write_swapping(buffer); !queued) return queued;
      bytes.remove_prefix(n);
    }
    keep_returned_buffer(ep, *stream_, std::move(buffer));
    if (bytes.empty() && !finish) return {};
  }
  std::unique_lock<std::mutex> lock(ep.mutex);
  QuicConnectionState& c = *connection_;
  QuicStreamState& s = *stream_;
  bool first = true;
  while (!bytes.empty() || (finish && first)) {
    first = false;
    if (Status room = wait_for_send_room(ep, lock, c, s); !room) return room;
    // Fill the last chunk within its capacity only, so bytes handed to ngtcp2 never move.
    while (!bytes.empty() && s.tx_end - s.tx_acked < send_high_water_bytes) {
      if (s.tx.empty() || s.tx.back().size() == s.tx.back().capacity()) {
        if (!s.tx_spare.empty()) {
          s.tx.push_back(std::move(s.tx_spare.back()));
          s.tx_spare.pop_back();
        } else {
          s.tx.emplace_back();
          s.tx.back().reserve(send_chunk_bytes);
        }
      }
      std::string& chunk = s.tx.back();
      std::size_t n = std::min(bytes.size(), chunk.capacity() - chunk.size());
      chunk.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      s.tx_end += n;
    }
    // The end is set with the last bytes, before the endpoint's thread can send them.
    if (finish && bytes.empty()) s.finish_requested = true;
    c.dirty = true;
    ep.wake();
  }
  return {};
}

Status QuicStream::write_swapping(std::string& bytes) {
  // Small ones are copied: a chunk of their own would cost more than the copy.
  if (bytes.size() < send_chunk_bytes) return write(bytes, false);
  QuicEndpointState& ep = *endpoint_;
  std::unique_lock<std::mutex> lock(ep.mutex);
  QuicConnectionState& c = *connection_;
  QuicStreamState& s = *stream_;
  if (Status room = wait_for_send_room(ep, lock, c, s); !room) return room;
  s.tx_end += bytes.size();
  // The buffer becomes a chunk of its own; like any chunk it may take later bytes within its
  // capacity, so what it holds never moves while ngtcp2 may still send it.
  s.tx.push_back(std::move(bytes));
  bytes = pop_returned_buffer(s);
  c.dirty = true;
  ep.wake();
  return {};
}

std::vector<std::string> QuicStream::take_returned_buffers() {
  std::lock_guard<std::mutex> lock(endpoint_->mutex);
  return std::exchange(stream_->tx_returned, {});
}

Status QuicStream::wait_closed(std::chrono::steady_clock::time_point deadline) {
  QuicEndpointState& ep = *endpoint_;
  std::unique_lock<std::mutex> lock(ep.mutex);
  QuicConnectionState& c = *connection_;
  QuicStreamState& s = *stream_;
  bool done = ep.changed.wait_until(lock, deadline, [&] {
    return s.closed || c.peer_closed_cleanly || connection_failure(ep, c).has_value();
  });
  if (s.closed && !s.close_error_code) return {};
  if (c.peer_closed_cleanly) return {};
  if (s.closed) return sync_error("stream closed with error code " + std::to_string(*s.close_error_code));
  if (!done) return sync_error("timed out waiting for the peer to finish");
  return sync_error(*connection_failure(ep, c));
}

}  // namespace zq
