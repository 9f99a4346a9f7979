// The repository and server management branches: creating, opening and resetting repositories, and
// the registry changes and listings, each a thin layer over the core handle and ServerState.
#include "rpc/methods_server.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "state.h"
#include "zelk_quarvel/error.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/metadata.h"
#include "zelk_quarvel/repo/naming.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server {

namespace {

namespace fs = std::filesystem;

// Serves three kinds of request. Creating or opening by path works on a handle that lives only for
// the call and registers nothing; info, reset and rebuild pick a registered repository from the
// parameters; the rest change or list the registry held by ServerState. Creating a named
// repository combines these: directory, repository file, metadata and finally registration, in
// that order. Names that come from a path or straight from the caller are checked as a directory
// name before they are registered, while a created repository gets a normalized name.
constexpr std::string_view reset_readme =
    "# Repository Reset\n"
    "\n"
    "This repository has been reset.\n";

JsonRpcError store_failure(const ZelkQuarvelError& error) {
  return JsonRpcError::internal_error(error.display());
}

// The base directory is part of the server's configuration and not of the request, so its absence
// is reported as an internal error and not as bad parameters.
JsonRpcError no_base_directory() { return JsonRpcError::internal_error("Server was started without --path"); }

Json success() { return Json{{"success", true}}; }

// A failed read and a project without a name both give "unknown", so a reply that only describes a
// repository does not fail over its name. A stored empty name is returned as it is.
std::string project_name_or_unknown(const Repository& repo) {
  Result<std::optional<std::string>> name = repo.project_name();
  if (!name || !name->has_value()) return "unknown";
  return **name;
}

std::string project_code_or_unknown(const Repository& repo) {
  Result<std::string> code = repo.project_code();
  if (!code) return "unknown";
  return std::move(*code);
}

Json repository_summary(ServerState& state, const Json& params, const Repository& repo) {
  // The write flag comes from the registry entry, looked up by the same name parameter that
  // selected the repository. repo_open has no entry to ask and takes the flag from its handle
  // instead.
  return Json{{"code", project_code_or_unknown(repo)},
              {"name", project_name_or_unknown(repo)},
              {"path", ""},
              {"read_write", state.is_repo_read_write(repo_name_param(params))}};
}

Json registry_listing(ServerState& state) {
  // An empty registry has to answer [] and not null, hence the explicit array.
  Json list = Json::array();
  for (const RepositoryInfo& info : state.list_repos()) {
    list.push_back(Json{{"last_accessed_secs", info.last_accessed_secs},
                        {"name", info.name},
                        {"path", info.path},
                        {"read_write", info.read_write}});
  }
  return list;
}

// The registry's plain-file area for a name lies at base / name / "webdav", so a name must stay one
// ordinary directory level: "." and ".." would step out of place, "/" would add levels, and a NUL
// byte would cut the path short where the operating system reads it.
RpcResult<void> check_directory_name(const std::string& name) {
  // Only the exact names "." and ".." are refused, so ".hidden" and "a..b" pass, while "a/b" is
  // turned away for its slash.
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return JsonRpcError::invalid_params("Invalid repository name: " + name);
  }
  return {};
}

}  // namespace

RpcResult<Json> repo_init(ServerState&, const Json& params, std::string_view) {
  RpcResult<std::string> path = required_string_param(params, "path");
  if (!path) return path.error();
  // The handle is released when the method returns and the registry is not touched; the new file
  // must be registered separately before it can be selected by name.
  Result<std::shared_ptr<Repository>> repo = Repository::init(fs::path(*path));
  if (!repo) return store_failure(repo.error());
  return Json{{"name", project_name_or_unknown(**repo)}, {"path", *path}, {"read_write", true}};
}

RpcResult<Json> repo_open(ServerState&, const Json& params, std::string_view) {
  RpcResult<std::string> path = required_string_param(params, "path");
  if (!path) return path.error();
  // Absent or not a boolean means read-only here, whereas register_repository defaults to
  // read-write.
  const bool writable = json_bool_member(params, "read_write").value_or(false);
  Result<std::shared_ptr<Repository>> repo =
      writable ? Repository::open_rw(fs::path(*path)) : Repository::open(fs::path(*path));
  if (!repo) return store_failure(repo.error());
  // Reports the mode the handle really has and not the one that was asked for.
  return Json{
      {"name", project_name_or_unknown(**repo)}, {"path", *path}, {"read_write", !(*repo)->read_only()}};
}

RpcResult<Json> repo_info(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  return repository_summary(state, params, **repo);
}

RpcResult<Json> repo_reset(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> author = required_string_param(params, "author");
  if (!author) return author.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  // An edit that read the old trunk tip must not commit on top of it after the reset.
  std::unique_lock<std::mutex> edit_lock = (*repo)->lock_edits();
  // The check-in carries one file, README.md with the fixed text, and runs with the edit lock held
  // until the method returns.
  Result<std::string> checkin = (*repo)
                                    ->commit()
                                    .message("Reset repository")
                                    .author(*author)
                                    .initial()
                                    .file("README.md", reset_readme)
                                    .execute();
  if (!checkin) return store_failure(checkin.error());
  return success();
}

RpcResult<Json> repo_rebuild(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  // The summary is read only after a successful rebuild, so it describes the rebuilt repository; a
  // failure returns the error without a summary.
  if (Status rebuilt = (*repo)->rebuild(); !rebuilt) return store_failure(rebuilt.error());
  return repository_summary(state, params, **repo);
}

RpcResult<Json> list_repositories(ServerState& state, const Json&, std::string_view) {
  return Json{{"repositories", registry_listing(state)}};
}

RpcResult<Json> open_repository(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> path = required_string_param(params, "path");
  if (!path) return path.error();
  // The registry is keyed by name and not by path. close_repository derives the name with the same
  // function, and that is how it finds this entry again.
  const std::string name = derive_repo_name(fs::path(*path));
  // Must come before the registration, so that a refused name leaves the registry unchanged.
  if (RpcResult<void> usable = check_directory_name(name); !usable) return usable.error();
  if (Status registered = state.register_repo(name, fs::path(*path), true); !registered) {
    return store_failure(registered.error());
  }
  // The access time is a fixed 0 in this reply and is not read from the registry;
  // list_repositories reports the recorded value.
  return Json{{"last_accessed_secs", 0}, {"name", name}, {"path", *path}, {"read_write", true}};
}

RpcResult<Json> close_repository(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> path = required_string_param(params, "path");
  if (!path) return path.error();
  // Only the derived name reaches the registry. A repository registered under a different,
  // explicit name is not found through its path and has to be removed with unregister_repository.
  if (Status removed = state.unregister_repo(derive_repo_name(fs::path(*path))); !removed) {
    return store_failure(removed.error());
  }
  return success();
}

RpcResult<Json> register_repository(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> path = required_string_param(params, "path");
  if (!path) return path.error();
  std::optional<std::string> given = optional_string_param(params, "name");
  // An explicit name is taken as written, without normalizing, which is why the check below covers
  // it as well as a derived one. A "name" that is not a string counts as absent and the path
  // decides.
  const std::string name = given ? std::move(*given) : derive_repo_name(fs::path(*path));
  if (RpcResult<void> usable = check_directory_name(name); !usable) return usable.error();
  const bool read_write = json_bool_member(params, "read_write").value_or(true);
  if (Status registered = state.register_repo(name, fs::path(*path), read_write); !registered) {
    return store_failure(registered.error());
  }
  return Json{{"name", name}, {"path", *path}, {"read_write", read_write}};
}

RpcResult<Json> unregister_repository(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> name = required_string_param(params, "name");
  if (!name) return name.error();
  // The name goes to the registry exactly as given, so it must match the registered spelling; a
  // name normalized at creation has to be passed in its normalized form.
  if (Status removed = state.unregister_repo(*name); !removed) return store_failure(removed.error());
  return success();
}

RpcResult<Json> create_repository(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> given = required_string_param(params, "name");
  if (!given) return given.error();
  // Only a-z, 0-9 and "_" survive, so the name is always one plain directory below the base.
  const std::string name = normalize_repo_name(*given);
  // A name such as "!!!" has nothing left after normalizing. Without this test the directory would
  // be the base itself and the repository file would land directly in it.
  if (name.empty()) {
    return JsonRpcError::invalid_params("name must contain at least one ascii alphanumeric character");
  }
  const std::optional<std::string> description = optional_string_param(params, "description");
  const std::optional<fs::path>& base = state.config().base_path;
  if (!base) return no_base_directory();

  const fs::path dir = *base / name;
  // The check, the creation and the registration all use this one path; the metadata file is
  // written beside it in the same directory.
  const fs::path db_path = dir / "db.quarvel";
  std::error_code ec;
  // Whatever keeps us from reading the file's status counts as "not there".
  (void)fs::status(db_path, ec);
  // The error code is tested and not the file type: it is clear only when the status could be
  // read, so anything already at this path, even a directory, counts as existing.
  if (!ec) return JsonRpcError::invalid_params("Repository '" + name + "' already exists");

  // Nothing is held between the check above and the creation below; a racing creation of the same
  // name makes the later init fail, since init refuses a file that already holds a repository.
  fs::create_directories(dir, ec);
  if (ec) return JsonRpcError::internal_error("create dir: " + os_error_text(ec.value()));
  {
    Result<std::shared_ptr<Repository>> repo = Repository::init(db_path);
    if (!repo) return JsonRpcError::internal_error("repo init: " + repo.error().display());
    RepoMetadata meta = RepoMetadata::create(name);
    meta.description = description;
    // The result is the other way round from Result and Status: a value means failure and an empty
    // optional means the file was written.
    if (std::optional<MetadataError> failed = write_metadata(dir / "repo.toml", meta)) {
      return JsonRpcError::internal_error("write metadata: " + failed->text());
    }
  }  // the creating handle is closed before the registry opens its own
  // Comes last, so the name becomes selectable only once the repository and its metadata are on
  // disk.
  if (Status registered = state.register_repo(name, db_path, true); !registered) {
    return JsonRpcError::internal_error("register: " + registered.error().display());
  }
  // The description starts as null and is replaced only when given, so the key is in every reply.
  // JSON text must be UTF-8 while a native path may hold other bytes, hence the lossy conversion.
  Json result = Json{
      {"description", nullptr}, {"name", name}, {"path", utf8_lossy(db_path.native())}, {"read_write", true}};
  if (description) result["description"] = *description;
  return result;
}

RpcResult<Json> discover_repositories(ServerState& state, const Json&, std::string_view) {
  const std::optional<fs::path>& base = state.config().base_path;
  if (!base) return no_base_directory();
  std::variant<size_t, DiscoveryError> registered = state.register_discovered_repos(*base);
  // The error alternative has to be ruled out first, because std::get for the count below throws
  // when the variant holds the error.
  if (const DiscoveryError* failed = std::get_if<DiscoveryError>(&registered)) {
    return JsonRpcError::internal_error("rescan: " + failed->text());
  }
  const size_t count = std::get<size_t>(registered);
  // The listing is taken after the scan and covers the whole registry: with three entries before
  // and two found, the count is 2 and the list has five rows, provided nothing else changes the
  // registry meanwhile.
  return Json{{"newly_registered", count}, {"repositories", registry_listing(state)}};
}

}  // namespace zq::server
