// The sync server: accepting one connection, the greeting with the project-code lookup, and the
// server's half of a session.
#include "zelk_quarvel/sync/server.h"

#include <unordered_set>

#include "quic_stream_io.h"
#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {

namespace {

// The application error code we close a connection with when our side of the session failed.
constexpr std::uint64_t session_failed_code = 1;

}  // namespace

// The options go to the endpoint and into the server as well, because accept_one_with_resolver
// later takes its closing wait from options_.idle_timeout. A parse or bind error returns before
// any server object exists.
Result<std::shared_ptr<QuicServer>> QuicServer::bind(std::string_view address, QuicOptions options) {
  Result<SocketAddress> parsed = SocketAddress::parse(address);
  if (!parsed) return parsed.error();
  Result<std::shared_ptr<QuicEndpoint>> endpoint = QuicEndpoint::bind_server(*parsed, options);
  if (!endpoint) return endpoint.error();
  return std::shared_ptr<QuicServer>(new QuicServer(std::move(*endpoint), options));
}

// This may be a second close, after an explicit close() by the owner.
QuicServer::~QuicServer() { close(); }

SocketAddress QuicServer::local_address() const { return endpoint_->local_address(); }

void QuicServer::close() { endpoint_->close(); }

bool QuicServer::closed() const { return endpoint_->closed(); }

// Serves one connection from accept to close on the calling thread, so a caller that wants more
// clients calls it again. Errors up to accept_bidi are returned directly; once the stream exists,
// errors go through `fail`, so the client hears the reason.
Result<SyncStats> QuicServer::accept_one_with_resolver(const Resolver& resolve,
                                                       const SyncProgress& progress) {
  Result<QuicConnection> connection = endpoint_->accept();
  if (!connection) return connection.error();
  if (Status shaken = connection->handshake(); !shaken) return shaken.error();
  Result<QuicStream> stream = connection->accept_bidi();
  if (!stream) return stream.error();

  SyncStats stats;
  QuicStreamIo io(*stream);
  SyncChannel channel(io, stats);
  auto fail = [&](ZelkQuarvelError error) -> Result<SyncStats> {
    connection->close(session_failed_code, error.message());
    return error;
  };
  // The deadline is taken when the wait starts, so a long session does not use up the time allowed
  // for closing.
  auto finish_wait = [&] {
    return stream->wait_closed(std::chrono::steady_clock::now() + options_.idle_timeout);
  };

  // Nothing is written until a valid Hello has been read, so a peer with a bad greeting sees only
  // the close.
  Result<MsgType> first = channel.read_type();
  if (!first) return fail(first.error());
  if (*first != MsgType::Hello) return fail(ZelkQuarvelError::sync_error("Expected HELLO"));
  Result<std::string> project_code = channel.read_hello_body();
  if (!project_code) return fail(project_code.error());

  // The shared pointer keeps the repository alive for the whole session, which works on a
  // reference to its database.
  std::shared_ptr<const Repository> repo = resolve(*project_code);
  if (repo == nullptr) {
    std::string nak;
    encode_marker(nak, MsgType::HelloNak);
    if (!channel.write(nak) || !channel.finish()) return fail(ZelkQuarvelError::sync_error("closed stream"));
    // Without this wait the close could overtake HelloNak and the client would never learn why.
    (void)finish_wait();
    return fail(ZelkQuarvelError::sync_error("Project mismatch: no repo registered for project_code " +
                                             *project_code));
  }
  std::string ack;
  encode_marker(ack, MsgType::HelloAck);
  if (Status written = channel.write(ack); !written) return fail(written.error());
  stats.bytes_sent += ack.size();

  if (Status session = run_session_after_hello(channel, repo->db(), stats, progress); !session) {
    return fail(session.error());
  }
  // Everything the client sent is stored; this only lets our end of the stream reach it first.
  (void)finish_wait();
  connection->close();
  return stats;
}

// Runs three exchanges in a fixed order: hash lists, need lists, artifacts. The server sends its
// part first each time, then reads the client's.
Status run_session_after_hello(SyncChannel& channel, const Database& db, SyncStats& stats,
                               const SyncProgress& progress) {
  Result<std::vector<std::string>> local = db.get_all_hashes();
  if (!local) return local.error();
  progress("Sending " + std::to_string(local->size()) + " hashes...");
  if (Status sent = send_hash_list(channel, stats, MsgType::HashBatch, *local); !sent) return sent;
  // We are about to block on the client's list, so ours must not stay buffered while the client
  // waits for it.
  if (Status flushed = channel.flush(); !flushed) return flushed;

  Result<HashList> client_hashes = receive_hashes(channel);
  if (!client_hashes) return client_hashes.error();
  progress("Received " + std::to_string(client_hashes->order.size()) + " hashes from client");

  // The set gives quick membership tests and drops duplicates from the count below. With one local
  // hash and four different ones offered, `needs` holds four and client_lacks is 1.
  std::unordered_set<std::string> local_set(local->begin(), local->end());
  std::vector<std::string> needs = missing_from(*client_hashes, local_set);
  // This count only feeds the progress line; what is actually sent follows the need list the
  // client returns.
  std::size_t client_lacks = 0;
  for (const std::string& hash : local_set) {
    if (!client_hashes->members.contains(hash)) ++client_lacks;
  }
  progress("Need " + std::to_string(needs.size()) + " from client, client needs " +
           std::to_string(client_lacks) + " from us");
  if (Status sent = send_hash_list(channel, stats, MsgType::NeedBatch, needs); !sent) return sent;
  if (Status flushed = channel.flush(); !flushed) return flushed;

  Result<std::vector<std::string>> client_needs = receive_needs(channel);
  if (!client_needs) return client_needs.error();
  progress("Sending " + std::to_string(client_needs->size()) + " artifacts to client...");
  if (Status sent = send_artifacts(channel, db, *client_needs, stats, progress); !sent) return sent;
  if (Status received = receive_artifacts(channel, db, stats, progress, std::nullopt); !received)
    return received;
  (void)channel.finish();
  return {};
}

}  // namespace zq
