// The JSON-RPC file methods: listing, reading, finding and describing the files of a branch, and the
// edits that each end in one new check-in. Each function is one row of the dispatcher's table.
#pragma once

#include <string_view>

#include "json.h"
#include "rpc/dispatch.h"

namespace zq::server {

class ServerState;

// Reading methods. Parameters are checked first, then the repository is picked by "repo". A branch
// named exactly "trunk" reads the trunk; any other name reads that branch's tip, and a branch without
// check-ins fails with -32603 and the store's "no rows" text.

// "repo.listFiles": {"files":[...]}: the subdirectories of "directory" (the root when absent), then
// the files directly in it.
RpcResult<Json> list_files_method(ServerState& state, const Json& params, std::string_view method);
// "repo.readFile": {"content","encoding","path","size"}; content is null and encoding "binary" when
// the bytes are not UTF-8. Files over 1 MiB fail with -32603 "File too large: ...".
RpcResult<Json> read_file_method(ServerState& state, const Json& params, std::string_view method);
// "repo.findFiles" and "repo.find": {"count","files","pattern"} for one glob pattern, with optional
// "directory" and "max_depth".
RpcResult<Json> find_files_method(ServerState& state, const Json& params, std::string_view method);
// "repo.stat": {"exists":false,"path"} or {"exists":true,"file_type","hash","path","size"}, always at
// the trunk tip.
RpcResult<Json> stat_method(ServerState& state, const Json& params, std::string_view method);

// Writing methods. The dispatcher has already refused a repository that is not read-write; then the
// parameters are checked and the repository picked. Each makes exactly one check-in by author "rpc"
// on top of the branch tip, holding the repository's edit lock from the tip lookup to the check-in,
// so concurrent edits of one branch line up instead of forking it.

// "repo.writeFile": {"commit","path","size"}; "encoding":"base64" takes the content as base64
// (-32602 "Invalid base64: ..." when it is not), any other encoding its UTF-8 bytes.
RpcResult<Json> write_file_method(ServerState& state, const Json& params, std::string_view method);
// "repo.deleteFile": {"commit","path"}; "glob:" + pattern deletes every match, a trailing "/" a
// directory.
RpcResult<Json> delete_file_method(ServerState& state, const Json& params, std::string_view method);
// "repo.createDirectory": writes an empty "<path>/.gitkeep"; {"commit","path"}.
RpcResult<Json> create_directory_method(ServerState& state, const Json& params, std::string_view method);
// "repo.deleteDirectory": removes everything below "path" and a file named exactly "path";
// {"commit","path"}.
RpcResult<Json> delete_directory_method(ServerState& state, const Json& params, std::string_view method);
// "repo.moveFile" and "repo.copyFile": {"commit","destination","source"}; a source ending in "/" moves
// or copies a whole directory.
RpcResult<Json> move_file_method(ServerState& state, const Json& params, std::string_view method);
RpcResult<Json> copy_file_method(ServerState& state, const Json& params, std::string_view method);
// "repo.commit": a check-in holding exactly the members of "files" (string values as their UTF-8
// bytes, other values as empty files) on top of the branch tip; without a tip, a parentless check-in
// on trunk. {"files_changed","hash"}.
RpcResult<Json> commit_method(ServerState& state, const Json& params, std::string_view method);

}  // namespace zq::server
