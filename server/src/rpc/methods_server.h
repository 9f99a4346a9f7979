// JSON-RPC branches that make repositories exist, report on them and manage the registry of open
// repositories: the repo.init/open/info/reset/rebuild methods and the server.* management methods.
#pragma once

#include <string_view>

#include "rpc/dispatch.h"

namespace zq::server {

class ServerState;

// Common to every branch here: a required parameter that is absent or not a string gives -32602
// "Missing '<name>' parameter" (checked in the order listed); an optional flag or text counts only
// with its own JSON type. A store or registry failure gives -32603 with the error's display text.
// Client paths are used as given (relative ones against the working directory). A registry name
// that the server would turn into a directory below the base directory (".", "..", or one holding
// "/" or a NUL byte) is refused with -32602 "Invalid repository name: " + name before anything is
// registered. Nothing here logs; the registry logs its own changes.

// path -> creates a new repository database there (parents are not created) and closes it again;
// {"name":"unknown","path":<as given>,"read_write":true}. Not registered.
RpcResult<Json> repo_init(ServerState& state, const Json& params, std::string_view method);
// path, read_write (true only as the JSON value true) -> opens and closes the database;
// {"name":<project name or "unknown">,"path":<as given>,"read_write":<mode used>}. Not registered.
RpcResult<Json> repo_open(ServerState& state, const Json& params, std::string_view method);
// The repository named by "repo" -> {"code","name","path":"","read_write"}; "unknown" stands for a
// code or name that cannot be read; read_write is the registry's flag for "repo" (false without it).
RpcResult<Json> repo_info(ServerState& state, const Json& params, std::string_view method);
// author -> a parentless check-in on trunk holding only README.md; {"success":true}. Earlier history
// stays. Runs only after the dispatcher's read-write check.
RpcResult<Json> repo_reset(ServerState& state, const Json& params, std::string_view method);
// Derives missing rows from received artifacts, then answers as repo_info. No read-write check: a
// read-only registration fails in the store.
RpcResult<Json> repo_rebuild(ServerState& state, const Json& params, std::string_view method);

// {"repositories":[{"last_accessed_secs","name","path","read_write"},...]} in registry order.
RpcResult<Json> list_repositories(ServerState& state, const Json& params, std::string_view method);
// path -> registered read-write under the name derived from the path;
// {"last_accessed_secs":0,"name","path":<as given>,"read_write":true}.
RpcResult<Json> open_repository(ServerState& state, const Json& params, std::string_view method);
// path -> unregisters the entry whose name is derived from the path (the path is not compared with
// the entry's); {"success":true}.
RpcResult<Json> close_repository(ServerState& state, const Json& params, std::string_view method);
// path, name (optional; derived from the path otherwise), read_write (default true) ->
// {"name","path":<as given>,"read_write"}.
RpcResult<Json> register_repository(ServerState& state, const Json& params, std::string_view method);
// name -> unregisters exactly that name; {"success":true}.
RpcResult<Json> unregister_repository(ServerState& state, const Json& params, std::string_view method);
// name (normalised), description (optional) -> base/<name>/db.quarvel and repo.toml, registered
// read-write; {"description","name","path","read_write":true}. Refuses an existing database with
// -32602 "Repository '<name>' already exists". Files made before a failure stay on disk.
RpcResult<Json> create_repository(ServerState& state, const Json& params, std::string_view method);
// Registers every repository under the base directory read-write (replacing entries of the same
// name); {"newly_registered":<registrations made>,"repositories":[...the whole registry...]}.
RpcResult<Json> discover_repositories(ServerState& state, const Json& params, std::string_view method);

}  // namespace zq::server
