// Tests of the QUIC transport over loopback: addresses, one stream carrying bytes both ways intact,
// closing and failures as the other side sees them. Every wait is bounded by a short idle timeout.
#include "zelk_quarvel/sync/quic.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace zq {
namespace {

using namespace std::chrono_literals;

// Three seconds is shorter than the five-second deadlines these tests pass to wait_closed, so a
// dead connection ends before such a deadline does. Tests about the timeout itself set 300 ms
// instead.
QuicOptions short_timeouts() {
  QuicOptions options;
  options.idle_timeout = 3s;
  return options;
}

// Returns null after recording the failure, because ASSERT_ macros contain a bare return and only
// compile in void functions. The streamed message is evaluated only when the check fails, so
// error() is not called on a good result. Callers pass port 0 and learn the real port through
// loopback_of.
std::shared_ptr<QuicEndpoint> server_at(std::string_view address, QuicOptions options = short_timeouts()) {
  Result<SocketAddress> parsed = SocketAddress::parse(address);
  EXPECT_TRUE(parsed);
  Result<std::shared_ptr<QuicEndpoint>> server = QuicEndpoint::bind_server(*parsed, options);
  EXPECT_TRUE(server) << server.error().display();
  return server ? *server : nullptr;
}

// Binds to the wildcard address of the remote's own family, so an IPv6 remote gets an IPv6 socket.
// Null means the failure has already been recorded.
std::shared_ptr<QuicEndpoint> client_for(const SocketAddress& remote,
                                         QuicOptions options = short_timeouts()) {
  Result<std::shared_ptr<QuicEndpoint>> client =
      QuicEndpoint::client(remote.is_v6() ? SocketAddress::any_v6() : SocketAddress::any_v4(), options);
  EXPECT_TRUE(client) << client.error().display();
  return client ? *client : nullptr;
}

// The loopback address of the same family with the server's port.
SocketAddress loopback_of(const QuicEndpoint& server, bool v6) {
  Result<SocketAddress> address =
      SocketAddress::parse((v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(server.local_address().port()));
  return *address;
}

// A client endpoint, its connection to `remote` with the handshake done, and one stream opened on it.
struct ClientStream {
  // Members are destroyed in reverse order, so the stream goes first, then its connection, and the
  // endpoint last. Keep this order when adding fields.
  std::shared_ptr<QuicEndpoint> endpoint;
  QuicConnection connection;
  QuicStream stream;
};

// Each step needs the one before it, so the first failure is recorded and ends the chain with
// nullopt. The caller then needs one check only.
std::optional<ClientStream> open_client_stream(const SocketAddress& remote) {
  std::shared_ptr<QuicEndpoint> client = client_for(remote);
  if (client == nullptr) return std::nullopt;
  Result<QuicConnection> conn = client->connect(remote);
  EXPECT_TRUE(conn) << conn.error().display();
  if (!conn) return std::nullopt;
  Status shaken = conn->handshake();
  EXPECT_TRUE(shaken) << shaken.error().display();
  if (!shaken) return std::nullopt;
  Result<QuicStream> stream = conn->open_bidi();
  EXPECT_TRUE(stream) << stream.error().display();
  if (!stream) return std::nullopt;
  // The stream was opened from conn before conn is moved into the struct, so the tests rely on a
  // stream staying usable after its connection object has moved.
  return ClientStream{std::move(client), std::move(*conn), std::move(*stream)};
}

// Repeatable pseudo-random bytes: the same n and seed give the same string, and another seed gives
// another sequence, so mixed-up directions or pieces show as a mismatch. With seed 0, x starts at
// 1, the first step makes it 1015568748, and its top byte, 60, becomes the first character.
std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat quickly; the lowest one
    // merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Reads until the peer finishes its direction.
Result<std::string> read_to_end(QuicStream& stream) {
  std::string out;
  char buffer[50000];
  for (;;) {
    Result<std::size_t> n = stream.read_some(buffer);
    // An error drops the bytes gathered so far. A test that must see what arrived before a failure
    // needs its own loop, as ReaderSeesBufferedBytesBeforeThePeersClose has.
    if (!n) return n.error();
    // A read of zero bytes is the peer's orderly end of its direction, so an empty string is a
    // valid result.
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

TEST(SocketAddressTest, ParseAndShow) {
  struct Row {
    const char* text;
    const char* shown;  // null: refused
  };
  const Row rows[] = {
      {"127.0.0.1:4443", "127.0.0.1:4443"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::]:4443", "[::]:4443"},
      {"[::1]:65535", "[::1]:65535"},
      {"[2001:db8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
      {"[::ffff:1.2.3.4]:7", "[::ffff:1.2.3.4]:7"},
      {"10.0.0.1:080", "10.0.0.1:80"},
      {"localhost:4443", nullptr},
      {"example.com:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:123456", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:80 ", nullptr},
      {"1.2.3:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]80", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"quic://127.0.0.1:80", nullptr},
      {"", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<SocketAddress> address = SocketAddress::parse(row.text);
    if (row.shown == nullptr) {
      // ASSERT stops the test at the first wrong row, since the next line may ask for the error
      // only when parsing failed.
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().display(), "Sync error: invalid socket address syntax");
    } else {
      ASSERT_TRUE(address);
      EXPECT_EQ(address->to_string(), row.shown);
    }
  }
}

// One stream, several MiB each way at once, through both IPv4 and IPv6 loopback and through a
// dual-stack server.
TEST(QuicTest, StreamCarriesBytesBothWaysIntact) {
  struct Row {
    const char* name;
    const char* bind;
    bool client_v6;
    // Upload runs from client to server, download from server to client. A download of 0 makes the
    // server finish without sending a byte, and the client must then read an empty string.
    std::size_t upload;
    std::size_t download;
  };
  const Row rows[] = {
      {"ipv4", "127.0.0.1:0", false, 3 * 1024 * 1024 + 17, 5 * 1024 * 1024 + 3},
      {"ipv6", "[::1]:0", true, 1024 * 1024, 1},
      {"dual stack, ipv4 client", "[::]:0", false, 70000, 0},
      // More than the sender keeps unacknowledged: its buffers are used again for later bytes.
      {"beyond the send window", "127.0.0.1:0", false, 20 * 1024 * 1024 + 5, 9 * 1024 * 1024 + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<QuicEndpoint> server = server_at(row.bind);
    ASSERT_NE(server, nullptr);
    const std::string up = pattern(row.upload, 1), down = pattern(row.download, 2);

    // The server side blocks in accept and handshake, so it runs on its own thread. It reports the
    // failing step as text, which the main thread compares with "ok". The future is declared after
    // the data its lambda captures by reference, so an early return joins the thread before that
    // data is destroyed.
    auto served = std::async(std::launch::async, [&]() -> std::string {
      Result<QuicConnection> conn = server->accept();
      if (!conn) return "accept: " + conn.error().display();
      if (Status s = conn->handshake(); !s) return "handshake: " + s.error().display();
      Result<QuicStream> stream = conn->accept_bidi();
      if (!stream) return "accept_bidi: " + stream.error().display();
      // Write while reading, so both directions are in flight together.
      auto writer = std::async(std::launch::async, [&] {
        Status w = stream->write_all(down);
        return w ? stream->finish() : w;
      });
      Result<std::string> got = read_to_end(*stream);
      // Collected only after reading ends: both sides send megabytes at once, and a side that
      // waited for its writer before reading could leave the two writers blocked on each other.
      Status written = writer.get();
      if (!got) return "read: " + got.error().display();
      if (!written) return "write: " + written.error().display();
      if (*got != up) return "upload corrupted, " + std::to_string(got->size()) + " bytes";
      // The connection and stream are locals of this lambda, so this wait keeps them alive while
      // the client may still be reading.
      Status closed = stream->wait_closed(std::chrono::steady_clock::now() + 5s);
      return closed ? "ok" : "wait: " + closed.error().display();
    });

    std::optional<ClientStream> client = open_client_stream(loopback_of(*server, row.client_v6));
    ASSERT_TRUE(client);
    QuicStream& stream = client->stream;
    auto writer = std::async(std::launch::async, [&] {
      Status w = stream.write_all(up);
      return w ? stream.finish() : w;
    });
    Result<std::string> got = read_to_end(stream);
    ASSERT_TRUE(writer.get());
    ASSERT_TRUE(got) << got.error().display();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not megabytes of
    // bytes.
    EXPECT_TRUE(*got == down) << got->size();
    EXPECT_TRUE(stream.wait_closed(std::chrono::steady_clock::now() + 5s));
    // Closing comes after wait_closed, so it does not cut off the upload, and before served.get(),
    // whose thread may still be in its own wait.
    client->connection.close();
    EXPECT_EQ(served.get(), "ok");
  }
}

// Buffers handed over whole come back once the peer has them, and are filled again for later bytes:
// what arrives is exactly what was written, in order, small writes and copied long runs (which take
// and give back the same buffers) in between included.
TEST(QuicTest, BuffersHandedOverWholeArriveIntactAndComeBack) {
  std::shared_ptr<QuicEndpoint> server = server_at("127.0.0.1:0");
  ASSERT_NE(server, nullptr);
  std::string expected;
  std::vector<std::string> pieces;
  // For example, i = 0 gives 65536 bytes, i = 1 gives 1048583 and i = 3 gives 65539, followed by a
  // small piece of 103. In all that makes 24 large pieces and 6 small ones, each with its own
  // seed.
  for (unsigned i = 0; i < 24; ++i) {
    // Sizes around the chunk size and well above it; a small write after every few.
    pieces.push_back(pattern(i % 3 == 0 ? 64 * 1024 + i : (1 << 20) + 7 * i, 100 + i));
    if (i % 4 == 3) pieces.push_back(pattern(100 + i, 200 + i));
  }
  for (const std::string& piece : pieces) expected += piece;

  auto served = std::async(std::launch::async, [&]() -> Result<std::string> {
    Result<QuicConnection> conn = server->accept();
    if (!conn) return conn.error();
    if (Status s = conn->handshake(); !s) return s.error();
    Result<QuicStream> stream = conn->accept_bidi();
    if (!stream) return stream.error();
    Result<std::string> got = read_to_end(*stream);
    if (got) (void)stream->finish();
    return got;
  });

  std::optional<ClientStream> client = open_client_stream(loopback_of(*server, false));
  ASSERT_TRUE(client);
  QuicStream& stream = client->stream;
  std::string buffer;
  int came_back = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Every third piece is copied and the rest are handed over whole. The small pieces sit at
    // indexes 4, 9, 14, 19, 24 and 29, so 4 and 19 are copied and the other four swapped, which
    // mixes both kinds of write with both kinds of size.
    if (i % 3 == 1) {
      ASSERT_TRUE(stream.write_all(pieces[i]));
      continue;
    }
    // The bytes go into whatever buffer the last write left, as a sender reusing it would.
    buffer.assign(pieces[i]);
    ASSERT_TRUE(stream.write_swapping(buffer));
    // After the swap the string is whatever the stream gave in exchange. A new empty string has
    // nowhere near 1 MiB of room, so this capacity marks a buffer that has carried a large piece.
    if (buffer.capacity() >= (1 << 20)) ++came_back;
  }
  // The server reads until this end of stream, so finishing must come before served.get(), which
  // would otherwise wait for it.
  ASSERT_TRUE(stream.finish());
  Result<std::string> got = served.get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == expected) << got->size() << " of " << expected.size();
  // How many buffers return depends on how fast the peer confirms them, so the test asks for at
  // least one and no exact number.
  EXPECT_GT(came_back, 0);
  EXPECT_TRUE(stream.wait_closed(std::chrono::steady_clock::now() + 5s));
}

TEST(QuicTest, HandshakeCompletesBeforeTheServerAccepts) {
  std::shared_ptr<QuicEndpoint> server = server_at("127.0.0.1:0");
  SocketAddress remote = loopback_of(*server, false);
  std::shared_ptr<QuicEndpoint> client = client_for(remote);
  Result<QuicConnection> conn = client->connect(remote);
  ASSERT_TRUE(conn);
  // This runs on the test's only thread with no accept call pending, so the server endpoint has to
  // answer the handshake by itself.
  EXPECT_TRUE(conn->handshake());
  Result<QuicStream> stream = conn->open_bidi();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write_all("queued"));
  ASSERT_TRUE(stream->finish());
  // Only now does the server look: the connection and its bytes were waiting.
  Result<QuicConnection> accepted = server->accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->handshake());
  Result<QuicStream> incoming = accepted->accept_bidi();
  ASSERT_TRUE(incoming);
  Result<std::string> got = read_to_end(*incoming);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "queued");
}

TEST(QuicTest, ReaderSeesBufferedBytesBeforeThePeersClose) {
  std::shared_ptr<QuicEndpoint> server = server_at("127.0.0.1:0");
  SocketAddress remote = loopback_of(*server, false);
  std::shared_ptr<QuicEndpoint> client = client_for(remote);
  Result<QuicConnection> conn = client->connect(remote);
  ASSERT_TRUE(conn && conn->handshake());
  Result<QuicStream> stream = conn->open_bidi();
  // A QUIC peer learns of a stream only when something is sent on it, so this write is what lets
  // accept_bidi below return. The server never reads the "hi".
  ASSERT_TRUE(stream && stream->write_all("hi"));

  Result<QuicConnection> accepted = server->accept();
  ASSERT_TRUE(accepted && accepted->handshake());
  Result<QuicStream> incoming = accepted->accept_bidi();
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(incoming->write_all("last words"));
  // Wait until the client holds them, then close with an application error.
  char buffer[4];
  Result<std::size_t> first = stream->read_some(buffer);
  ASSERT_TRUE(first);
  accepted->close(7, "giving up");

  std::string rest(buffer, *first);
  for (;;) {
    Result<std::size_t> n = stream->read_some(buffer);
    // The error is the only expected way out of this loop. A count of zero would mean an orderly
    // finish, which the server never made, so the ASSERT_GT below rejects it.
    if (!n) {
      EXPECT_EQ(n.error().display(), "Sync error: closed by peer: application error 7 (giving up)");
      break;
    }
    ASSERT_GT(*n, 0u);
    rest.append(buffer, *n);
  }
  EXPECT_EQ(rest, "last words");
  EXPECT_FALSE(stream->write_all("more"));
}

TEST(QuicTest, CleanCloseByThePeerEndsTheWait) {
  std::shared_ptr<QuicEndpoint> server = server_at("127.0.0.1:0");
  SocketAddress remote = loopback_of(*server, false);
  std::shared_ptr<QuicEndpoint> client = client_for(remote);
  Result<QuicConnection> conn = client->connect(remote);
  ASSERT_TRUE(conn && conn->handshake());
  Result<QuicStream> stream = conn->open_bidi();
  // The single byte makes the stream known to the server, and the client's direction is finished
  // right here. The server leaves the byte unread.
  ASSERT_TRUE(stream && stream->write_all("x") && stream->finish());

  Result<QuicConnection> accepted = server->accept();
  ASSERT_TRUE(accepted && accepted->handshake());
  Result<QuicStream> incoming = accepted->accept_bidi();
  ASSERT_TRUE(incoming);
  // The server finished its direction with nothing in it; the client never does, it closes.
  ASSERT_TRUE(incoming->finish());
  Result<std::string> got = read_to_end(*stream);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  conn->close();
  // A close without code or reason counts as success for the side that waits, unlike the close
  // with code 7 in the test above, which the reader gets as an error.
  EXPECT_TRUE(incoming->wait_closed(std::chrono::steady_clock::now() + 5s));
}

TEST(QuicTest, UnansweredConnectEndsAtTheIdleTimeout) {
  // A bound socket that never answers.
  std::shared_ptr<QuicEndpoint> silent = client_for(SocketAddress::any_v4());
  SocketAddress remote = loopback_of(*silent, false);
  QuicOptions options;
  options.idle_timeout = 300ms;
  std::shared_ptr<QuicEndpoint> client = client_for(remote, options);
  Result<QuicConnection> conn = client->connect(remote);
  // connect succeeds although nobody has answered; the missing peer shows up only in handshake.
  ASSERT_TRUE(conn);
  auto started = std::chrono::steady_clock::now();
  Status handshake = conn->handshake();
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().display(), "Sync error: idle timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(QuicTest, SilentPeerIsDroppedAtTheIdleTimeout) {
  QuicOptions options;
  options.idle_timeout = 300ms;
  std::shared_ptr<QuicEndpoint> server = server_at("127.0.0.1:0", options);
  SocketAddress remote = loopback_of(*server, false);
  std::shared_ptr<QuicEndpoint> client = client_for(remote, options);
  Result<QuicConnection> conn = client->connect(remote);
  ASSERT_TRUE(conn && conn->handshake());
  Result<QuicConnection> accepted = server->accept();
  ASSERT_TRUE(accepted && accepted->handshake());
  // The client stays alive but opens no stream, so this call has nothing to return. It must end
  // with the connection's idle timeout and not block for good.
  Result<QuicStream> incoming = accepted->accept_bidi();
  ASSERT_FALSE(incoming);
  EXPECT_EQ(incoming.error().display(), "Sync error: idle timeout");
}

TEST(QuicTest, ClosingTheEndpointEndsEveryWait) {
  std::shared_ptr<QuicEndpoint> server = server_at("127.0.0.1:0");
  auto waiting = std::async(std::launch::async, [&] { return server->accept(); });
  // A timeout here shows that accept is still blocked when close is called, so the test covers
  // waking a waiter and not just refusing a late call.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  server->close();
  Result<QuicConnection> conn = waiting.get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().display(), "Sync error: No connection");
  // And every later call fails at once.
  Result<QuicConnection> again = server->accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Sync error: No connection");
}

TEST(QuicTest, BindFailuresAreIoErrors) {
  std::shared_ptr<QuicEndpoint> first = server_at("127.0.0.1:0");
  SocketAddress taken = loopback_of(*first, false);
  // The first server must still be alive here, because it is what keeps the port occupied.
  Result<std::shared_ptr<QuicEndpoint>> second = QuicEndpoint::bind_server(taken);
  ASSERT_FALSE(second);
  // The expected text is built from the errno value, so the test does not depend on one platform's
  // wording.
  EXPECT_EQ(second.error().display(), "IO error: " + os_error_text(EADDRINUSE));
  // An address this machine does not have.
  Result<std::shared_ptr<QuicEndpoint>> foreign =
      QuicEndpoint::bind_server(*SocketAddress::parse("192.0.2.1:0"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "IO error: " + os_error_text(EADDRNOTAVAIL));
}

TEST(QuicTest, TwoServersInOneProcessBothServe) {
  // Both servers live through the whole loop, so each handshake succeeds while the other endpoint
  // is still open in the same process.
  std::shared_ptr<QuicEndpoint> a = server_at("127.0.0.1:0"), b = server_at("127.0.0.1:0");
  for (const auto& server : {a, b}) {
    SocketAddress remote = loopback_of(*server, false);
    std::shared_ptr<QuicEndpoint> client = client_for(remote);
    Result<QuicConnection> conn = client->connect(remote);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->handshake());
  }
}

}  // namespace
}  // namespace zq
