// The sync client: connection, greeting and the client's half of a session, and SyncBuilder.
#include "zelk_quarvel/sync/client.h"

#include <unordered_set>

#include "quic_stream_io.h"
#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {

namespace {

constexpr std::string_view url_scheme = "quic://";
// The application error code we close a connection with when our side of the session failed.
constexpr std::uint64_t session_failed_code = 1;

// Hash exchange, need exchange and both artifact directions, client side: it receives first.
Status client_session(SyncChannel& channel, const Database& db, SyncStats& stats,
                      const SyncProgress& progress) {
  Result<HashList> server_hashes = receive_hashes(channel);
  if (!server_hashes) return server_hashes.error();
  progress("Received " + std::to_string(server_hashes->order.size()) + " hashes from server");

  Result<std::vector<std::string>> local = db.get_all_hashes();
  if (!local) return local.error();
  progress("Sending " + std::to_string(local->size()) + " hashes...");
  if (Status sent = send_hash_list(channel, stats, MsgType::HashBatch, *local); !sent) return sent;
  // Our list has to be on its way before we turn to reading: the server works out its needs from
  // it, and both sides would wait for each other if it stayed buffered here.
  if (Status flushed = channel.flush(); !flushed) return flushed;

  Result<std::vector<std::string>> server_needs = receive_needs(channel);
  if (!server_needs) return server_needs.error();
  // Needs are what the server listed and we lack: with A and B on the server and B and C here, we
  // ask for A, and the server asks for C by the same rule.
  std::unordered_set<std::string> local_set(local->begin(), local->end());
  std::vector<std::string> needs = missing_from(*server_hashes, local_set);
  progress("Need " + std::to_string(needs.size()) + " from server, server needs " +
           std::to_string(server_needs->size()) + " from us");
  if (Status sent = send_hash_list(channel, stats, MsgType::NeedBatch, needs); !sent) return sent;
  if (Status flushed = channel.flush(); !flushed) return flushed;

  progress("Receiving " + std::to_string(needs.size()) + " artifacts from server...");
  // The two directions take turns: everything we asked for is read before the first of our own
  // artifacts goes out, so this order has to match the server's, which sends first.
  if (Status received = receive_artifacts(channel, db, stats, progress, needs.size()); !received)
    return received;
  progress("Received " + std::to_string(stats.artifacts_received) + " artifacts, sending " +
           std::to_string(server_needs->size()) + " to server...");
  if (Status sent = send_artifacts(channel, db, *server_needs, stats, progress); !sent) return sent;
  progress("Sync complete");
  (void)channel.finish();
  // The result of finishing our direction is dropped here, because sync_with_progress goes on to
  // wait for the stream to close and takes success or failure from that.
  return {};
}

}  // namespace

std::string_view sync_protocol_name(SyncProtocol protocol) {
  switch (protocol) {
    case SyncProtocol::Quic: return "Quic";
  }
  return "Quic";
}

Result<SyncStats> QuicClient::sync(const Repository& repo, std::string_view address) {
  return sync_with_progress(repo, address, default_progress);
}

// Works in two stages with different error handling. Until the stream is open, a failure is simply
// returned; from the greeting on, it goes through `fail`, which also closes the connection with
// the reason. The project code and the address are checked first, so a bad one costs no
// connection.
Result<SyncStats> QuicClient::sync_with_progress(const Repository& repo, std::string_view address,
                                                 const SyncProgress& progress, QuicOptions options) {
  Result<std::string> project_code = repo.project_code();
  if (!project_code) return project_code.error();
  progress("Connecting to " + std::string(address));
  Result<SocketAddress> remote = SocketAddress::parse(address);
  if (!remote) return remote.error();

  // The local address has to be of the same family as the server's, so an IPv6 address such as
  // [::1] gets any_v6.
  Result<std::shared_ptr<QuicEndpoint>> endpoint =
      QuicEndpoint::client(remote->is_v6() ? SocketAddress::any_v6() : SocketAddress::any_v4(), options);
  if (!endpoint) return endpoint.error();
  Result<QuicConnection> connection = (*endpoint)->connect(*remote);
  if (!connection) return connection.error();
  if (Status shaken = connection->handshake(); !shaken) return shaken.error();
  progress("Connected, opening stream...");
  Result<QuicStream> stream = connection->open_bidi();
  if (!stream) return stream.error();

  SyncStats stats;
  QuicStreamIo io(*stream);
  SyncChannel channel(io, stats);
  auto fail = [&](ZelkQuarvelError error) -> Result<SyncStats> {
    connection->close(session_failed_code, error.message());
    return error;
  };

  progress("Sending HELLO...");
  std::string hello;
  encode_hello(hello, *project_code);
  if (Status written = channel.write(hello); !written) return fail(written.error());
  // Counted by hand, since the greeting is written directly to the channel: with a 64-character
  // project code it adds 2 + 64 = 66 bytes.
  stats.bytes_sent += hello.size();
  if (Status flushed = channel.flush(); !flushed) return fail(flushed.error());
  Result<MsgType> reply = channel.read_type();
  if (!reply) return fail(reply.error());
  // A refusal is told apart from other wrong replies so that the user learns the cause. A known
  // type that is neither of the two ends as "Expected HELLO-ACK"; an unknown type byte has already
  // failed in read_type.
  if (*reply == MsgType::HelloNak) {
    progress("Server rejected: project mismatch");
    return fail(ZelkQuarvelError::sync_error("Project mismatch"));
  }
  if (*reply != MsgType::HelloAck) return fail(ZelkQuarvelError::sync_error("Expected HELLO-ACK"));
  progress("HELLO accepted, receiving server hashes...");

  if (Status session = client_session(channel, repo.db(), stats, progress); !session) {
    return fail(session.error());
  }
  // The server finishes its direction once it has read our Done: until then, what we wrote may
  // still be in flight, and closing would lose it.
  if (Status finished = stream->wait_closed(std::chrono::steady_clock::now() + options.idle_timeout);
      !finished) {
    // This error can follow the line "Sync complete": that line marks the end of our half only,
    // while the wait covers the server's.
    return fail(finished.error());
  }
  connection->close();
  return stats;
}

// ---------------------------------------------------------------------------------------------------
// SyncBuilder

SyncBuilder& SyncBuilder::url(std::string_view url) & {
  url_ = std::string(url);
  return *this;
}
// Inside the body `*this` is an lvalue, so the call picks the & overload and not this one again.
// The result refers to the same builder, so on a temporary it lasts only to the end of the full
// expression.
SyncBuilder&& SyncBuilder::url(std::string_view url) && { return std::move(this->url(url)); }

SyncBuilder& SyncBuilder::username(std::string_view name) & {
  username_ = std::string(name);
  return *this;
}
SyncBuilder&& SyncBuilder::username(std::string_view name) && { return std::move(this->username(name)); }

SyncBuilder& SyncBuilder::password(std::string_view secret) & {
  password_ = std::string(secret);
  return *this;
}
SyncBuilder&& SyncBuilder::password(std::string_view secret) && { return std::move(this->password(secret)); }

SyncBuilder& SyncBuilder::protocol(SyncProtocol protocol) & {
  protocol_ = protocol;
  return *this;
}
SyncBuilder&& SyncBuilder::protocol(SyncProtocol protocol) && { return std::move(this->protocol(protocol)); }

Result<SyncResult> SyncBuilder::execute() const {
  if (!url_) return ZelkQuarvelError::invalid_artifact("sync URL is required");
  std::string_view address = *url_;
  if (address.size() > url_scheme.size() - 1 && address.starts_with(url_scheme))
    address.remove_prefix(url_scheme.size());
  // The session's endpoint runs on a thread of its own for the length of this call.
  Result<SyncStats> stats = QuicClient::sync(*repo_, address);
  if (!stats) return stats.error();
  return SyncResult{stats->artifacts_sent, stats->artifacts_received};
}

SyncBuilder Repository::sync() const { return SyncBuilder(*this); }

}  // namespace zq
