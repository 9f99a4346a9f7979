// The file methods: each reads its parameters, picks the repository, drives one builder and turns the
// outcome into the method's result object.
#include "rpc/methods_files.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state.h"
#include "zelk_quarvel/base64.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/builders/files.h"
#include "zelk_quarvel/repo/builders/fs.h"
#include "zelk_quarvel/repo/repository.h"
#include "zelk_quarvel/utf8.h"

namespace zq::server {

namespace {

// The largest content repo.readFile returns.
constexpr size_t max_read_bytes = 1048576;

// The branch name that edits and queries treat apart from all others, and the default of
// commit_method when no branch is given.
constexpr std::string_view trunk = "trunk";
// The author of check-ins written through edit_branch; commit_method takes its author from the
// request.
constexpr std::string_view edit_author = "rpc";

// Returns a view into the argument, so the argument must outlive it. "src//" gives "src", and a
// path of slashes alone gives the empty view.
std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Failures of the repository layer are answered as internal errors, in contrast to invalid_params
// for what is wrong with the request itself.
JsonRpcError store_error(const ZelkQuarvelError& error) {
  return JsonRpcError::internal_error(error.display());
}

// Trunk has a query of its own; other names, including ones that do not exist, go to on_branch,
// and an error shows up when the query is run.
FileQuery query_on(const Repository& repo, const std::string& branch) {
  return branch == trunk ? repo.files().on_trunk() : repo.files().on_branch(branch);
}

Json optional_number(const std::optional<int64_t>& value) {
  if (!value) return nullptr;
  return *value;
}

// Queues the edit on a builder for `branch`, writes it and returns the new check-in's hash. For a
// branch other than trunk the tip is taken (and the edit lock with it) before anything is queued.
template <class Queue>
RpcResult<std::string> edit_branch(const Repository& repo, const std::string& branch, std::string message,
                                   Queue queue) {
  // A builder for this one edit. `queue` is called exactly once, after the branch is settled and
  // before execute(), and not at all when the branch lookup fails.
  FsBuilder builder = repo.fs();
  if (branch != trunk) {
    if (Status found = builder.on_branch(branch); !found) return store_error(found.error());
  }
  builder.message(message).author(edit_author);
  queue(builder);
  Result<std::string> checkin = builder.execute();
  if (!checkin) return store_error(checkin.error());
  return std::move(*checkin);
}

// The parameters shared by the edits of one path: branch, then path.
struct PathEdit {
  std::string branch;
  std::string path;
};

// Checks branch before path, so a request that lacks both is told about the branch.
RpcResult<PathEdit> path_edit_params(const Json& params) {
  RpcResult<std::string> branch = required_string_param(params, "branch");
  if (!branch) return branch.error();
  RpcResult<std::string> path = required_string_param(params, "path");
  if (!path) return path.error();
  return PathEdit{std::move(*branch), std::move(*path)};
}

// An edit of one path whose result is {"commit","path"}.
template <class Queue>
RpcResult<Json> path_edit(ServerState& state, const Json& params, std::string_view verb, Queue queue) {
  RpcResult<PathEdit> edit = path_edit_params(params);
  if (!edit) return edit.error();
  // Looked up after the parameters, so a request with a missing parameter is refused before the
  // registry is asked.
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  // `verb` brings its own trailing space: "Delete " and a.txt give the message "Delete a.txt".
  RpcResult<std::string> checkin = edit_branch(**repo, edit->branch, std::string(verb) + edit->path,
                                               [&](FsBuilder& b) { queue(b, edit->path); });
  if (!checkin) return checkin.error();
  // Returns the path as the caller sent it, not what the queue made of it: creating docs/ writes
  // docs/.gitkeep but answers "docs/".
  return Json{{"commit", std::move(*checkin)}, {"path", edit->path}};
}

// Moves and copies: branch, source, destination; result {"commit","destination","source"}.
template <class Queue>
RpcResult<Json> transfer(ServerState& state, const Json& params, std::string_view verb, Queue queue) {
  RpcResult<std::string> branch = required_string_param(params, "branch");
  if (!branch) return branch.error();
  RpcResult<std::string> source = required_string_param(params, "source");
  if (!source) return source.error();
  RpcResult<std::string> destination = required_string_param(params, "destination");
  if (!destination) return destination.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  // Moving a.txt to b.txt reads "Move a.txt -> b.txt".
  const std::string message = std::string(verb) + *source + " -> " + *destination;
  RpcResult<std::string> checkin =
      edit_branch(**repo, *branch, message, [&](FsBuilder& b) { queue(b, *source, *destination); });
  if (!checkin) return checkin.error();
  return Json{{"commit", std::move(*checkin)}, {"destination", *destination}, {"source", *source}};
}

// The code point that starts at `at` in valid UTF-8 `text`, and its length in bytes.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  // The lead byte alone decides the length, which is why the text must be valid UTF-8 and `at`
  // must be at the start of a character.
  const size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each continuation byte adds its low six bits. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29
  // is 0xE9. The size check keeps the loop within the text.
  for (size_t k = 1; k < n && at + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  return {cp, n};
}

// `text` (valid UTF-8) as a double-quoted string: '"' and '\' escaped, control characters written as
// \t, \n, \r, \0 or \u{hex}; every other character as it is.
std::string quote_target(std::string_view text) {
  std::string out = "\"";
  // Steps by whole characters, not bytes, so that the continuation bytes of a longer character are
  // not mistaken for control characters.
  for (size_t at = 0; at < text.size();) {
    const auto [cp, length] = code_point_at(text, at);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(cp));
          out += escaped;
        } else {
          // Copies the character's own bytes from the input, so nothing has to be encoded again.
          out.append(text.substr(at, length));
        }
    }
    at += length;
  }
  out += '"';
  return out;
}

// A link to a"b gives Symlink("a\"b"). Kinds other than Symlink are reported as Regular.
std::string file_type_text(const FileType& type) {
  if (type.kind == FileType::Kind::Symlink) return "Symlink(" + quote_target(type.target) + ")";
  return "Regular";
}

// "max_depth" when it is a non-negative integer; any other value counts as absent.
std::optional<uint64_t> max_depth_param(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("max_depth");
  if (it == params.end()) return std::nullopt;
  // Tested first because values above the int64 maximum would turn negative in the signed branch
  // below and be dropped. A number with a fraction part, such as 2.0, fits neither branch and
  // counts as absent.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

RpcResult<Json> list_files_method(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> branch = required_string_param(params, "branch");
  if (!branch) return branch.error();
  // An absent directory becomes the empty string, which below also means that subdirectory names
  // are used as paths without a prefix.
  const std::string directory = optional_string_param(params, "directory").value_or("");
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  Result<std::vector<FileInfo>> files = query_on(**repo, *branch).in_dir(directory).list();
  if (!files) return store_error(files.error());
  // The subdirectories come from a second look at the tip; if that fails the listing simply has none.
  Result<std::vector<std::string>> subdirs = query_on(**repo, *branch).subdirs(directory);

  Json entries = Json::array();
  if (subdirs) {
    const std::string_view dir = strip_trailing_slashes(directory);
    for (const std::string& name : *subdirs) {
      // With the directory "src/" the name lib gives src/lib, with no doubled slash; with an empty
      // directory it stays lib.
      std::string path = dir.empty() ? name : std::string(dir) + "/" + name;
      // Directories come before the files in the list. They have an empty hash, a null size and,
      // unlike files, no "permissions" member.
      entries.push_back(
          Json{{"hash", ""}, {"is_dir", true}, {"name", name}, {"path", std::move(path)}, {"size", nullptr}});
    }
  }
  for (const FileInfo& file : *files) {
    // `name` is the part after the last slash: for dir/b.txt the slash is at 3 and the name is
    // b.txt. A file without a slash keeps its whole name.
    const size_t slash = file.name.rfind('/');
    Json permissions = nullptr;
    if (file.permissions) permissions = *file.permissions;
    entries.push_back(Json{{"hash", file.hash},
                           {"is_dir", false},
                           {"name", slash == std::string::npos ? file.name : file.name.substr(slash + 1)},
                           {"path", file.name},
                           {"permissions", std::move(permissions)},
                           {"size", optional_number(file.size)}});
  }
  return Json{{"files", std::move(entries)}};
}

RpcResult<Json> read_file_method(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> branch = required_string_param(params, "branch");
  if (!branch) return branch.error();
  RpcResult<std::string> path = required_string_param(params, "path");
  if (!path) return path.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  // The content is read whole before its size is checked, so the limit bounds the answer and not
  // the memory used for reading.
  Result<std::string> content = query_on(**repo, *branch).read(*path);
  if (!content) return store_error(content.error());
  // Exactly 1048576 bytes are still returned; one byte more is an error that names both sizes.
  if (content->size() > max_read_bytes) {
    return JsonRpcError::internal_error("File too large: " + std::to_string(content->size()) +
                                        " bytes (max: " + std::to_string(max_read_bytes) + " bytes)");
  }
  // Taken before the return below moves the content away, after which its size could no longer be
  // relied on.
  const size_t size = content->size();
  // JSON text cannot carry arbitrary bytes, so such content is reported as null with its size: the
  // bytes FF 00 01 give "binary" and 3.
  if (!is_valid_utf8(*content)) {
    return Json{{"content", nullptr}, {"encoding", "binary"}, {"path", std::move(*path)}, {"size", size}};
  }
  return Json{
      {"content", std::move(*content)}, {"encoding", "utf-8"}, {"path", std::move(*path)}, {"size", size}};
}

RpcResult<Json> find_files_method(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> branch = required_string_param(params, "branch");
  if (!branch) return branch.error();
  RpcResult<std::string> pattern = required_string_param(params, "pattern");
  if (!pattern) return pattern.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  FindBuilder finder = (*repo)->find();
  finder.pattern(*pattern);
  // For trunk the finder is left as it is created. Another branch is looked up right here, so an
  // unknown one fails before the remaining options are set.
  if (*branch != trunk) {
    if (Status found = finder.on_branch(*branch); !found) return store_error(found.error());
  }
  // Depth and directory are set only when given, so that otherwise the builder's own defaults
  // hold. A max_depth of the wrong type is ignored without an error.
  if (std::optional<uint64_t> depth = max_depth_param(params)) finder.max_depth(*depth);
  if (std::optional<std::string> directory = optional_string_param(params, "directory"))
    finder.in_dir(*directory);
  Result<FindResult> found = finder.execute();
  if (!found) return store_error(found.error());

  Json files = Json::array();
  for (FsEntry& entry : found->files) {
    Json size = nullptr;
    if (entry.size) size = *entry.size;
    files.push_back(Json{{"file_type", file_type_text(entry.file_type)},
                         {"hash", std::move(entry.hash)},
                         {"path", std::move(entry.path)},
                         {"size", std::move(size)}});
  }
  return Json{{"count", found->count}, {"files", std::move(files)}, {"pattern", std::move(*pattern)}};
}

RpcResult<Json> stat_method(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> path = required_string_param(params, "path");
  if (!path) return path.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  // Three outcomes have to be told apart: the lookup failed, it worked but found nothing, or there
  // is an entry. Only the first is an error; the second is a normal result with "exists" false. No
  // branch parameter is read.
  Result<std::optional<FsEntry>> entry = (*repo)->fs_ops().stat(*path);
  if (!entry) return store_error(entry.error());
  if (!*entry) return Json{{"exists", false}, {"path", std::move(*path)}};
  const FsEntry& file = **entry;
  Json size = nullptr;
  if (file.size) size = *file.size;
  return Json{{"exists", true},
              {"file_type", file_type_text(file.file_type)},
              {"hash", file.hash},
              {"path", std::move(*path)},
              {"size", std::move(size)}};
}

RpcResult<Json> write_file_method(ServerState& state, const Json& params, std::string_view) {
  RpcResult<PathEdit> edit = path_edit_params(params);
  if (!edit) return edit.error();
  RpcResult<std::string> content = required_string_param(params, "content");
  if (!content) return content.error();
  std::string bytes;
  // Only the exact value "base64" decodes; an absent or any other encoding takes the content as it
  // is. Decoding comes before the repository is looked up, so bad input costs no lock and no
  // check-in.
  if (optional_string_param(params, "encoding") == "base64") {
    Result<std::string> decoded = base64_decode(*content);
    if (!decoded) return JsonRpcError::invalid_params("Invalid base64: " + decoded.error().message());
    bytes = std::move(*decoded);
  } else {
    bytes = std::move(*content);
  }
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  // Counts the bytes that are stored, not the characters received: "aGk=" decodes to "hi" and is
  // reported as 2.
  const size_t size = bytes.size();
  RpcResult<std::string> checkin = edit_branch(**repo, edit->branch, "Write " + edit->path,
                                               [&](FsBuilder& b) { b.write(edit->path, bytes); });
  if (!checkin) return checkin.error();
  return Json{{"commit", std::move(*checkin)}, {"path", std::move(edit->path)}, {"size", size}};
}

RpcResult<Json> delete_file_method(ServerState& state, const Json& params, std::string_view) {
  return path_edit(state, params, "Delete ",
                   [](FsBuilder& b, const std::string& path) { b.delete_file(path); });
}

// Both docs and docs/ lead to the file docs/.gitkeep, because trailing slashes are cut before the
// name is appended.
RpcResult<Json> create_directory_method(ServerState& state, const Json& params, std::string_view) {
  return path_edit(state, params, "Create directory ", [](FsBuilder& b, const std::string& path) {
    // A directory exists only while a file lies below it; an empty placeholder keeps it visible.
    b.write(std::string(strip_trailing_slashes(path)) + "/.gitkeep", "");
  });
}

RpcResult<Json> delete_directory_method(ServerState& state, const Json& params, std::string_view) {
  return path_edit(state, params, "Delete directory ",
                   [](FsBuilder& b, const std::string& path) { b.delete_dir(path); });
}

// `transfer` passes the source first and the destination second, and the builder call must keep
// that order.
RpcResult<Json> move_file_method(ServerState& state, const Json& params, std::string_view) {
  return transfer(state, params, "Move ", [](FsBuilder& b, const std::string& from, const std::string& to) {
    b.move_file(from, to);
  });
}

RpcResult<Json> copy_file_method(ServerState& state, const Json& params, std::string_view) {
  return transfer(state, params, "Copy ", [](FsBuilder& b, const std::string& from, const std::string& to) {
    b.copy_file(from, to);
  });
}

RpcResult<Json> commit_method(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> message = required_string_param(params, "message");
  if (!message) return message.error();
  RpcResult<std::string> author = required_string_param(params, "author");
  if (!author) return author.error();
  const std::string branch = optional_string_param(params, "branch").value_or(std::string(trunk));
  // Points into `params`, which outlives this call, so the contents are not copied. It stays null
  // when "files" is absent or is not an object; an empty object is accepted here.
  const Json* files = nullptr;
  if (params.is_object()) {
    auto it = params.find("files");
    if (it != params.end() && it->is_object()) files = &*it;
  }
  if (files == nullptr) return JsonRpcError::invalid_params("Missing 'files' parameter (must be object)");
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  CommitBuilder builder = (*repo)->commit();
  builder.message(*message).author(*author).branch(branch);
  // Held from the tip lookup until the check-in is written, like every other edit of a branch, so a
  // concurrent edit cannot land between them and be dropped from the branch's line.
  std::unique_lock<std::mutex> edits = (*repo)->lock_edits();
  if (Result<CheckIn> tip = (*repo)->branch_tip_internal(branch)) {
    // The tip becomes the parent, which continues the branch's line from its latest check-in. That
    // holds only while the edit lock is kept, so the lookup must not move above it.
    builder.parent(tip->hash);
  } else {
    // Whatever the lookup's failure, the check-in starts a new line on trunk.
    builder.initial();
  }
  // Members come in ascending key order.
  for (const auto& [path, value] : files->items()) {
    // A string is passed as a view into the request's JSON; a value of another type gives the path
    // empty content.
    builder.file(path, value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : "");
  }
  Result<std::string> checkin = builder.execute();
  if (!checkin) return store_error(checkin.error());
  // Counts the members of "files" as sent, without comparing them with what the branch held
  // before.
  return Json{{"files_changed", files->size()}, {"hash", std::move(*checkin)}};
}

}  // namespace zq::server
