// JSON-RPC branches over a repository's history, branches, tags and branch merges. The dispatcher's
// table points at these; the work itself is done by the core history, branch, tag and merge builders
// and the check-in readers of the repository handle.
#pragma once

#include <string_view>

#include "rpc/dispatch.h"

namespace zq::server {

class ServerState;

// Each branch reads its required parameters by name from `params` in the order given, the first one
// missing or not a string reported as -32602 "Missing '<name>' parameter"; an optional parameter of
// another JSON type counts as absent. Only then is the repository selected by "repo". A failure of
// the store becomes -32603 with the error's display text. The writing branches (createBranch,
// deleteBranch, createTag, deleteTag) rely on the dispatcher's read-write check having passed before
// they run; a merge checks write access itself, and only when it writes.
//
// A check-in in a result carries "hash" (full), "timestamp" (the manifest's date text), "author" and
// "message".

// branch, limit (a non-negative integer, else 50) -> {"commits":[check-in,...]}: the branch's
// check-ins, newest first, at most `limit`; "trunk" lists trunk's.
RpcResult<Json> get_commits(ServerState& state, const Json& params, std::string_view method);
// hash (full or a unique prefix) -> check-in plus "branch" (always null) and "parents" (hashes in
// manifest order).
RpcResult<Json> get_commit(ServerState& state, const Json& params, std::string_view method);
// -> {"branches":[name,...]}: every symbolic name, tags included, in byte order.
RpcResult<Json> get_branches(ServerState& state, const Json& params, std::string_view method);
// name -> {"author","created","name","tip"} of the branch's tip; an unknown branch is -32603.
RpcResult<Json> get_branch(ServerState& state, const Json& params, std::string_view method);
// name, from_branch (default "trunk"), author -> as get_branch, for the branch's new first check-in.
RpcResult<Json> create_branch(ServerState& state, const Json& params, std::string_view method);
// name -> {"success":true}; the branch's tip is marked closed, the name stays listed.
RpcResult<Json> delete_branch(ServerState& state, const Json& params, std::string_view method);
// -> {"tags":[name,...]}: every symbolic name that is not a branch's, in byte order.
RpcResult<Json> get_tags(ServerState& state, const Json& params, std::string_view method);
// name -> {"author","commit","created","name"}, describing the tagged check-in (not the tagging).
RpcResult<Json> get_tag(ServerState& state, const Json& params, std::string_view method);
// name, author, at_branch or at_commit (at_branch wins; neither: the trunk tip) -> as get_tag.
RpcResult<Json> create_tag(ServerState& state, const Json& params, std::string_view method);
// name -> {"success":true}; a branch's name is accepted too and removes that branch.
RpcResult<Json> delete_tag(ServerState& state, const Json& params, std::string_view method);
// from, into, dry_run (only JSON false writes), policy ("fail", "ours", "theirs" or "markers"; another
// JSON type counts as "fail"), author (required to write), message ->
// {"base","commit","files":[{"conflict","path","status"},...],"has_conflicts","source_tip",
// "target_tip"}; "base" and "commit" are null when absent. An unknown policy text is -32602 "unknown
// policy '<text>': expected fail|ours|theirs|markers"; a write without "author" is -32602 "'author' is
// required when dry_run=false", checked after the repository selection and the read-write check.
RpcResult<Json> merge_branches(ServerState& state, const Json& params, std::string_view method);

}  // namespace zq::server
