// The method table and the shared helpers of the JSON-RPC branches.
#include "rpc/dispatch.h"

#include <array>

#include "rpc/methods_files.h"
#include "rpc/methods_history.h"
#include "rpc/methods_server.h"
#include "rpc/methods_sync.h"
#include "rpc/methods_users.h"
#include "rpc/openrpc.h"
#include "state.h"
#include "zelk_quarvel/repo/database.h"

namespace zq::server {

namespace {

// Decides only whether handle_method runs the read-write check; a branch marked Read may still
// check for itself, as the merge does.
enum class Access { Read, Write };

struct MethodEntry {
  std::string_view name;
  MethodFn branch;
  // Write: the read-write check runs before the branch and before any parameter is read.
  Access access;
};

RpcResult<Json> rpc_discover(ServerState&, const Json&, std::string_view) { return get_openrpc_schema(); }

// Uses neither the state nor the params, so it answers even when the params are null or no
// repository is registered.
RpcResult<Json> system_ping(ServerState&, const Json&, std::string_view) {
  return Json{{"ok", true}, {"service", "zelk_quarvel_server"}, {"version", "0.2.2"}};
}

constexpr Access R = Access::Read;
constexpr Access W = Access::Write;

// Every name the dispatcher accepts, with its branch.
constexpr std::array<MethodEntry, 44> method_table{{
    {"rpc.discover", rpc_discover, R},
    {"system.ping", system_ping, R},
    // Files.
    {"repo.listFiles", list_files_method, R},
    {"repo.readFile", read_file_method, R},
    {"repo.writeFile", write_file_method, W},
    {"repo.deleteFile", delete_file_method, W},
    {"repo.findFiles", find_files_method, R},
    {"repo.find", find_files_method, R},
    {"repo.commit", commit_method, W},
    {"repo.createDirectory", create_directory_method, W},
    {"repo.deleteDirectory", delete_directory_method, W},
    {"repo.moveFile", move_file_method, W},
    {"repo.copyFile", copy_file_method, W},
    {"repo.stat", stat_method, R},
    // History, branches, tags, merge. A merge checks write access itself, and only when it writes.
    {"repo.getCommits", get_commits, R},
    {"repo.getCommit", get_commit, R},
    {"repo.getBranches", get_branches, R},
    {"repo.getBranch", get_branch, R},
    {"repo.createBranch", create_branch, W},
    {"repo.deleteBranch", delete_branch, W},
    {"repo.merge", merge_branches, R},
    {"repo.getTags", get_tags, R},
    {"repo.getTag", get_tag, R},
    {"repo.createTag", create_tag, W},
    {"repo.deleteTag", delete_tag, W},
    // Users.
    {"repo.listUsers", list_users, R},
    {"repo.getUserCapabilities", get_user_capabilities, R},
    {"repo.createUser", create_user, W},
    {"repo.setUserCapabilities", set_user_capabilities, W},
    {"repo.deleteUser", delete_user, W},
    // Repository and server management.
    {"repo.init", repo_init, R},
    {"repo.open", repo_open, R},
    {"repo.info", repo_info, R},
    {"repo.reset", repo_reset, W},
    {"repo.rebuild", repo_rebuild, R},
    {"server.listRepositories", list_repositories, R},
    {"server.openRepository", open_repository, R},
    {"server.closeRepository", close_repository, R},
    {"server.registerRepository", register_repository, R},
    {"server.unregisterRepository", unregister_repository, R},
    {"server.createRepository", create_repository, R},
    {"server.discoverRepositories", discover_repositories, R},
    // Sync.
    {"repo.syncPush", sync_push, W},
    {"repo.syncPull", sync_pull, W},
}};

// A linear scan that returns the first match, so a second row with the same name would never be
// reached. The pointer leads into the constant table and stays valid for the whole run; it is null
// when no name matches.
const MethodEntry* find_method(std::string_view name) {
  for (const MethodEntry& entry : method_table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

// The order fixes which error wins: an unknown name gives -32601 before the params are looked at,
// then a writing method without a read-write repository gives -32001, and only then can the branch
// report its own errors.
RpcResult<Json> handle_method(ServerState& state, std::string_view method, const Json& params) {
  const MethodEntry* entry = find_method(method);
  if (entry == nullptr) return JsonRpcError::method_not_found(method);
  if (entry->access == Access::Write) {
    if (RpcResult<void> writable = require_read_write(state, params); !writable) return writable.error();
  }
  // The name is passed on as called because two rows can share a branch: repo.find and
  // repo.findFiles both run find_files_method.
  return entry->branch(state, params, method);
}

std::optional<std::string> repo_name_param(const Json& params) {
  return optional_string_param(params, "repo");
}

// The two layers of `repo` mean different things. An empty optional says the lookup was not
// completed, which happens only inside a NoWaitAttempt; a Result holding an error says the
// registry did answer, for instance that the name is not registered.
RpcResult<std::shared_ptr<Repository>> get_repo_from_params(ServerState& state, const Json& params) {
  std::optional<std::string> name = repo_name_param(params);
  std::optional<Result<std::shared_ptr<Repository>>> repo;
  if (!NoWaitAttempt::running()) {
    repo = state.get_repo(name);
  } else if (name) {
    // On an I/O thread the registry is only tried; picking a repository without a name takes the
    // lock twice, which is left to a blocking worker.
    repo = state.try_get_repo(*name);
  }
  if (!repo) {
    // Marks the attempt as given up, after which try_answer_jsonrpc_now discards the result and
    // the request goes to a blocking worker. The error returned next only fills the return type
    // there and does not reach the client.
    NoWaitAttempt::give_up();
    return JsonRpcError::internal_error("Failed to get repository: registry busy");
  }
  // The first dereference opens the optional, checked above; the test is then on the Result inside
  // it.
  if (!*repo) return JsonRpcError::internal_error("Failed to get repository: " + repo->error().display());
  return std::move(*repo).value();
}

// A missing or non-string "repo" is passed on as an absent name, and the one error does not say
// whether the name was absent, unknown or registered read-only.
RpcResult<void> require_read_write(ServerState& state, const Json& params) {
  if (!state.is_repo_read_write(repo_name_param(params))) return JsonRpcError::read_only();
  return {};
}

// An empty string counts as present: {"path":""} yields "", while {"path":1} and params that are
// not an object yield the error. The result is a copy, so it does not depend on the lifetime of
// `params`.
RpcResult<std::string> required_string_param(const Json& params, std::string_view name) {
  const std::string* value = json_string_member(params, name);
  if (value == nullptr) return JsonRpcError::invalid_params("Missing '" + std::string(name) + "' parameter");
  return *value;
}

// A wrong type is dropped silently, so {"repo":5} behaves as if no "repo" had been sent; a branch
// that must reject it has to look at the params itself.
std::optional<std::string> optional_string_param(const Json& params, std::string_view name) {
  const std::string* value = json_string_member(params, name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// This is the array's declared size, not a count of filled rows. Change the 44 along with the
// rows: too many rows do not compile, but too few leave entries with an empty name and a null
// branch.
size_t method_count() { return method_table.size(); }

// Throws std::out_of_range for an index at or past method_count().
std::string_view method_name(size_t index) { return method_table.at(index).name; }

}  // namespace zq::server
