// The user branches: parameter checks, repository selection and the result objects around the core
// users builder.
#include "rpc/methods_users.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk_quarvel/repo/builders/users.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server {

namespace {

// Single exit for failures of the core library, so the branches below answer them alike. Errors
// from parameter checks and repository selection do not come through here: they are JsonRpcError
// values already and are returned unchanged, with their own codes.
JsonRpcError store_failure(const ZelkQuarvelError& error) {
  return JsonRpcError::internal_error(error.display());
}

// Common result shape of list_users, create_user and set_user_capabilities. It always writes a
// string, so get_user_capabilities, which may have to answer null, builds its own object.
Json login_and_capabilities(const std::string& login, const std::string& capabilities) {
  return Json{{"capabilities", capabilities}, {"login", login}};
}

}  // namespace

// Keeps the order in which the users builder lists the entries; nothing is sorted here. The first
// failure ends the branch, so a partial list is never returned.
RpcResult<Json> list_users(ServerState& state, const Json& params, std::string_view) {
  // The shared_ptr held in this local keeps the Repository alive until the branch returns, even if
  // another request unregisters it meanwhile.
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  Result<std::vector<UserEntry>> users = (*repo)->users().list();
  if (!users) return store_failure(users.error());
  // Created explicitly as an array so that a repository without users answers {"users":[]} and the
  // value of "users" has the same type in both cases.
  Json list = Json::array();
  for (const UserEntry& user : *users) list.push_back(login_and_capabilities(user.login, user.capabilities));
  return Json{{"users", std::move(list)}};
}

// Works in two steps: the user lookup must succeed first, then the capability string is read
// through the repository itself. Both steps can fail on their own, and either failure ends the
// branch with -32603.
RpcResult<Json> get_user_capabilities(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> login = required_string_param(params, "login");
  if (!login) return login.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  Result<UserRef> user = (*repo)->users().get(*login);
  if (!user) return store_failure(user.error());
  // The two layers mean different things: an empty Result is a store failure and becomes an error,
  // while an empty optional inside a good Result is a normal answer and becomes null.
  Result<std::optional<std::string>> capabilities = (*repo)->get_user_capabilities_internal(*login);
  if (!capabilities) return store_failure(capabilities.error());
  // Starting from null keeps the "capabilities" key in the answer when there is no string; the
  // OpenRPC document lists that key as required.
  Json result = Json{{"capabilities", nullptr}, {"login", *login}};
  // The first star opens the Result, the second the optional. The test before it makes the second
  // one valid.
  if (*capabilities) result["capabilities"] = **capabilities;
  return result;
}

// Both required parameters are checked before the repository is looked up, so a request lacking
// login, capabilities and a usable repo is told about login. Nothing is written until all three
// checks have passed.
RpcResult<Json> create_user(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> login = required_string_param(params, "login");
  if (!login) return login.error();
  RpcResult<std::string> capabilities = required_string_param(params, "capabilities");
  if (!capabilities) return capabilities.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  // The builder only gathers values here; the outcome of the write is the Status that execute()
  // returns.
  UserBuilder builder = (*repo)->users().create(*login);
  builder.capabilities(*capabilities);
  // Points into the request's params; copied only into the builder, which wipes its copy.
  if (const std::string* password = json_string_member(params, "password")) builder.password(*password);
  // The Status lives only inside this if statement, and the negation is true on failure.
  if (Status written = builder.execute(); !written) return store_failure(written.error());
  // Built from the request's own values, not read back from the store. The password is left out on
  // purpose: the answer has just these two fields.
  return login_and_capabilities(*login, *capabilities);
}

// Changes a user through the handle that get() returns, in contrast to create_user, which writes a
// whole entry. That is why no password is read here.
RpcResult<Json> set_user_capabilities(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> login = required_string_param(params, "login");
  if (!login) return login.error();
  RpcResult<std::string> capabilities = required_string_param(params, "capabilities");
  if (!capabilities) return capabilities.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  Result<UserRef> user = (*repo)->users().get(*login);
  if (!user) return store_failure(user.error());
  // The answer below repeats the requested string; it does not report whether a row was changed.
  // Only a failed Status turns into an error.
  if (Status updated = user->set_capabilities(*capabilities); !updated) return store_failure(updated.error());
  return login_and_capabilities(*login, *capabilities);
}

// Separates a failed deletion from one that found nothing: the first is an error, the second a
// normal answer with "removed" set to false, so repeating a deletion does no harm.
RpcResult<Json> delete_user(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> login = required_string_param(params, "login");
  if (!login) return login.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  Result<bool> removed = (*repo)->users().remove(*login);
  if (!removed) return store_failure(removed.error());
  // The star reads the bool inside the Result. Testing the Result itself would only tell that the
  // call succeeded, not that a user was removed.
  return Json{{"login", *login}, {"removed", *removed}};
}

}  // namespace zq::server
