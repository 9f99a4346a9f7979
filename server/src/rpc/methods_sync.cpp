// The sync branches: parameter checks, repository selection, and one outbound session run on its own
// thread, turned into the result object or an error.
#include "rpc/methods_sync.h"

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zelk_quarvel/repo/repository.h"
#include "zelk_quarvel/sync/client.h"

namespace zq::server {

namespace {

RpcResult<Json> run_sync(ServerState& state, const Json& params, std::string_view operation) {
  RpcResult<std::string> url = required_string_param(params, "url");
  if (!url) return url.error();
  const std::optional<std::string> username = optional_string_param(params, "username");
  const std::optional<std::string> password = optional_string_param(params, "password");
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  const std::string repo_label = repo_name_param(params).value_or("(default)");

  // The session gets a thread of its own: the client drives its own event loop there for the whole
  // session, and a crash inside it is reported to the caller instead of taking the server down.
  std::shared_ptr<Repository> handle = std::move(repo).value();
  std::future<Result<SyncResult>> session =
      std::async(std::launch::async, [handle, url = std::move(url).value(), username, password]() {
        SyncBuilder builder = handle->sync();
        builder.url(url);
        if (username) builder.username(*username);
        if (password) builder.password(*password);
        return builder.execute();
      });

  std::optional<Result<SyncResult>> outcome;
  try {
    outcome.emplace(session.get());
  } catch (const std::exception& e) {
    return JsonRpcError::internal_error("sync task panic: " + std::string(e.what()));
  } catch (...) {
    return JsonRpcError::internal_error("sync task panic: unknown failure");
  }
  if (!*outcome) return JsonRpcError::internal_error("sync failed: " + outcome->error().display());

  const SyncResult& counts = outcome->value();
  return Json{{"artifacts_received", counts.artifacts_received},
              {"artifacts_sent", counts.artifacts_sent},
              {"operation", operation},
              {"protocol", sync_protocol_name(SyncProtocol::Quic)},
              {"repo", repo_label}};
}

}  // namespace

RpcResult<Json> sync_push(ServerState& state, const Json& params, std::string_view) {
  return run_sync(state, params, "push");
}

RpcResult<Json> sync_pull(ServerState& state, const Json& params, std::string_view) {
  return run_sync(state, params, "pull");
}

}  // namespace zq::server
