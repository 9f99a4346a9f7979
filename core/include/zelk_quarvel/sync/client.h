// The sync client: synchronises one local repository with a remote sync server over QUIC, pulling the
// artifacts the local side lacks and pushing those the server lacks, in one session. Offered as
// SyncBuilder (Repository::sync()), whose execute() runs a whole synchronisation on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelk_quarvel/error.h"
#include "zelk_quarvel/sync/protocol.h"
#include "zelk_quarvel/sync/quic.h"

namespace zq {

class Repository;

// The transport of a synchronisation; there is one.
enum class SyncProtocol { Quic };
// "Quic".
std::string_view sync_protocol_name(SyncProtocol protocol);

// The client side's two artifact counts.
struct SyncResult {
  std::uint64_t artifacts_sent = 0;
  std::uint64_t artifacts_received = 0;
};

// Collects the arguments of one synchronisation; `execute` runs it. Borrows the repository, which
// must outlive it. Dropped without `execute`, it has no effect.
class SyncBuilder {
 public:
  explicit SyncBuilder(const Repository& repo) : repo_(&repo) {}

  // The server's address, "ip:port" or "[ipv6]:port", with or without "quic://" in front.
  SyncBuilder& url(std::string_view url) &;
  SyncBuilder&& url(std::string_view url) &&;
  // Kept but never used or sent: the sync protocol carries no credentials.
  SyncBuilder& username(std::string_view name) &;
  SyncBuilder&& username(std::string_view name) &&;
  SyncBuilder& password(std::string_view secret) &;
  SyncBuilder&& password(std::string_view secret) &&;
  SyncBuilder& protocol(SyncProtocol protocol) &;
  SyncBuilder&& protocol(SyncProtocol protocol) &&;

  // Runs one whole session, blocking the calling thread (never call it from a thread that drives an
  // asynchronous runtime); progress lines go to standard error. InvalidArtifact "sync URL is
  // required" without a url; otherwise the errors of QuicClient::sync_with_progress, unchanged.
  Result<SyncResult> execute() const;

 private:
  const Repository* repo_;
  std::optional<std::string> url_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  SyncProtocol protocol_ = SyncProtocol::Quic;
};

// The client operations.
class QuicClient {
 public:
  // sync_with_progress with default_progress.
  static Result<SyncStats> sync(const Repository& repo, std::string_view address);
  // Connects to `address` ("ip:port" or "[ipv6]:port"; SyncError "invalid socket address syntax"
  // otherwise), greets with the repository's project code and runs the client's half of the session.
  // Errors: the project-code lookup's error unchanged (before anything is connected); Io when the
  // local UDP socket cannot be bound; SyncError with the transport's text for connect, handshake and
  // stream failures; SyncError "Project mismatch" when the server knows no repository with the code,
  // "Expected HELLO-ACK" / "Unknown msg type: N" for another reply; the session's errors. After its
  // last message the client waits (up to the idle timeout) until the server has finished too, so
  // nothing it sent is lost when the connection goes. Artifacts stored before a failure stay.
  static Result<SyncStats> sync_with_progress(const Repository& repo, std::string_view address,
                                              const SyncProgress& progress, QuicOptions options = {});
};

}  // namespace zq
