// The files API: list, read, write, delete, mkdir, rename/move and copy in a repository's plain-file
// area, with JSON answers and errors, and the list of contexts (registered repositories).
#include "http/files_api.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cwctype>
#include <map>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "http/containment.h"
#include "http/file_replace.h"
#include "http/files_api_internal.h"
#include "http/mime.h"
#include "http/router.h"
#include "http/url_text.h"
#include "json.h"
#include "state.h"
#include "zelk_quarvel/repo/naming.h"

namespace zq::server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view files_prefix = "/api/files/";
// Files up to this size are read on the I/O thread when the page cache holds them, and uploads up to
// it that arrived in memory are written there: that costs less than the trip to a blocking worker.
constexpr uint64_t inline_file_bytes = uint64_t{64} << 10;

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

HttpResponse traversal_refused() { return json_error(403, "Path traversal not allowed"); }

// Decodes one UTF-8 sequence at `at` (the text is valid UTF-8) and advances past it.
char32_t next_code_point(std::string_view text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return text[at++];
  const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t cp = lead & (0x7F >> length);
  for (int i = 1; i < length && at + i < text.size(); ++i) cp = (cp << 6) | (byte(at + i) & 0x3F);
  at += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The sort key of a listed name: the name lower-cased character by character with the Unicode case
// tables of the C library's UTF-8 locale.
std::string sort_key(std::string_view name) {
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string key;
  key.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    char32_t cp = next_code_point(name, at);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8_locale != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
    }
    append_utf8(key, cp);
  }
  return key;
}

struct ListedEntry {
  Json json;
  bool is_dir = false;
  std::string key;
};

HttpResponse list_directory(const fs::path& dir, const std::string& context, const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return json_error(500, "Read error: " + error_text(ec));
  std::string prefix = path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) prefix += '/';

  std::vector<ListedEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().native());
    if (name.starts_with('.')) continue;
    struct stat st {};
    const bool known = ::lstat(it->path().c_str(), &st) == 0;
    ListedEntry entry;
    entry.is_dir = known && S_ISDIR(st.st_mode);
    entry.json = Json::object();
    if (!entry.is_dir) entry.json["content_type"] = std::string(mime_from_ext(name));
    entry.json["is_dir"] = entry.is_dir;
    if (known) entry.json["modified"] = rfc3339_utc(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    entry.json["path"] = prefix + name;
    entry.json["size"] = known ? static_cast<uint64_t>(st.st_size) : uint64_t{0};
    entry.key = sort_key(name);
    entry.json["name"] = std::move(name);
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.key < b.key;
  });
  Json list = Json::array();
  for (ListedEntry& entry : entries) list.push_back(std::move(entry.json));
  return json_response(200, dump_json(Json{{"context", context}, {"entries", std::move(list)}, {"path", path}}));
}

// A file's content as answered, by the file's name.
HttpResponse named_file_response(std::string_view file_name, std::string bytes) {
  HttpResponse response{200, {}, std::move(bytes)};
  response.headers.emplace_back("Content-Type", mime_from_ext(file_name));
  return response;
}

HttpResponse file_response(const fs::path& target, std::string bytes) {
  return named_file_response(target.filename().native(), std::move(bytes));
}

HttpResponse read_file(const fs::path& target) {
  WholeFile file = read_whole_file(target);
  if (file.error) return json_error(500, "Read error: " + file.error->message());
  return file_response(target, std::move(file.bytes));
}

// The query string of a request target: the text after the first "?", without a fragment.
std::string_view query_of(std::string_view target) {
  size_t question = target.find('?');
  if (question == target.npos) return {};
  std::string_view query = target.substr(question + 1);
  return query.substr(0, query.find('#'));
}

}  // namespace

HttpResponse json_error(int status, std::string_view message) {
  return json_response(status, dump_json(Json{{"error", std::string(message)}}));
}

std::string rfc3339_utc(int64_t seconds, int64_t nanoseconds) {
  std::tm parts{};
  const std::time_t t = static_cast<std::time_t>(seconds);
  ::gmtime_r(&t, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string out = text;
  // As few fraction digits as show the value exactly, in groups of three.
  if (nanoseconds != 0) {
    char fraction[32];
    if (nanoseconds % 1000000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanoseconds / 1000000));
    } else if (nanoseconds % 1000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanoseconds / 1000));
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanoseconds));
    }
    out += fraction;
  }
  return out + "+00:00";
}

std::map<std::string, std::string> parse_action_query(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (true) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (size_t eq = piece.find('='); eq != piece.npos) {
      pairs[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    if (amp == query.npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

namespace {

// One step of a directory copy. The whole copy is planned before anything is made, so that a
// destination inside the source, at any depth or reached through a link, receives what the source
// held when the copy began and the copy ends.
struct CopyStep {
  enum Kind { make_directory, copy_file, fail } kind;
  fs::path from;
  fs::path to;
  int error = 0;
};

// Plans the copy of `source` into `destination` in the order it is carried out; false once a listing
// failed (the plan then ends with that failure).
bool plan_copy(const fs::path& source, const fs::path& destination, const fs::path& root,
               std::vector<CopyStep>& plan) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    plan.push_back({CopyStep::fail, source, destination, ec.value()});
    return false;
  }
  plan.push_back({CopyStep::make_directory, source, destination});
  for (const fs::directory_entry& entry : entries) {
    // A link inside the area may lead out of it; what it leads to is not ours to copy.
    if (!is_within(root, entry.path())) continue;
    fs::path to = destination / entry.path().filename();
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (!plan_copy(entry.path(), to, root, plan)) return false;
    } else {
      plan.push_back({CopyStep::copy_file, entry.path(), std::move(to)});
    }
  }
  return true;
}

}  // namespace

Status copy_dir_recursive(const fs::path& source, const fs::path& destination, const fs::path& root) {
  std::vector<CopyStep> plan;
  plan_copy(source, destination, root, plan);
  for (const CopyStep& step : plan) {
    switch (step.kind) {
      case CopyStep::fail: return ZelkQuarvelError::io(step.error);
      case CopyStep::make_directory:
        if (Status made = make_directories(step.to); !made) return made;
        break;
      case CopyStep::copy_file:
        if (Result<uint64_t> copied = copy_file_replacing(step.from, step.to); !copied) return copied.error();
        break;
    }
  }
  return {};
}

namespace {

// A read, or a listing, as far as it can go without waiting. With `open_from_root`, a file the
// containment check walked to is opened from the root's open directory.
Answer start_get(const ResolvedRoot& root, const std::string& context, const std::string& path,
                 bool open_from_root = true) {
  // The containment check may have seen the target on its way; else it is looked at here.
  std::optional<struct stat> seen;
  if (!root.contains(path, &seen)) return Answer::now(traversal_refused());
  fs::path target = root.root() / path;
  fs::file_type type = fs::file_type::none;
  if (seen) {
    type = S_ISDIR(seen->st_mode) ? fs::file_type::directory
           : S_ISREG(seen->st_mode) ? fs::file_type::regular
                                    : fs::file_type::unknown;
  } else {
    std::error_code ec;
    type = fs::status(target, ec).type();
  }
  if (type == fs::file_type::directory) {
    return Answer::later([target = std::move(target), context, path] { return list_directory(target, context, path); });
  }
  if (type == fs::file_type::regular) {
    std::optional<std::string> bytes;
    Fd fd;
    if (open_from_root && seen && static_cast<uint64_t>(seen->st_size) <= inline_file_bytes) {
      // Opened the way the check walked, so the kernel need not walk the root's path again, and a
      // component swapped for a link since the check is refused rather than followed; the path is
      // then judged afresh.
      Result<int> opened = root.open_below(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (!opened && is_refused_below(opened.error())) return start_get(root, context, path, false);
      if (opened) {
        fd.reset(*opened);
        bytes = read_cached_file(fd.get(), inline_file_bytes, &*seen);
      } else {
        bytes = read_cached_file(target, inline_file_bytes, &*seen);
      }
    } else {
      bytes = read_cached_file(target, inline_file_bytes, seen ? &*seen : nullptr);
    }
    if (bytes) return Answer::now(file_response(target, std::move(*bytes)), std::move(fd));
    return Answer::later([target = std::move(target)] { return read_file(target); });
  }
  return Answer::now(json_error(404, "Not found"));
}

}  // namespace

HttpResponse handle_get(const ResolvedRoot& root, const std::string& context, const std::string& path) {
  return complete(start_get(root, context, path));
}

HttpResponse handle_put(const ResolvedRoot& root, const std::string& path, const HttpRequest& request,
                        std::shared_ptr<void>* release_later) {
  if (path.empty()) return json_error(400, "Missing file path");
  const fs::path target = root.root() / path;
  if (!root.contains(path)) return traversal_refused();
  // A file right in the area has the root, a directory by now, for its parent.
  std::error_code ec;
  if (fs::path parent = target.parent_path();
      path.find('/') != std::string::npos && !parent.empty() && !fs::exists(parent, ec)) {
    if (Status made = make_directories(parent); !made) return json_error(500, "mkdir: " + made.error().message());
  }
  if (request.body_error) return json_error(400, "Body read error: " + *request.body_error);
  const fs::path spooled = request.body_file.value_or(std::string());
  FileBody body{request.body, request.body_file ? &spooled : nullptr};
  Result<uint64_t> written = replace_file(target, body, nullptr, release_later);
  if (!written) return json_error(500, "Write error: " + written.error().message());
  return json_response(200, dump_json(Json{{"ok", true}, {"path", path}, {"size", *written}}));
}

HttpResponse handle_action(const ResolvedRoot& resolved_root, const std::string& path, std::string_view query) {
  const fs::path& root = resolved_root.root();
  const std::map<std::string, std::string> params = parse_action_query(query);
  auto action = params.find("action");
  if (action == params.end()) return json_error(400, "Missing ?action= parameter");
  const fs::path target = root / path;
  if (!resolved_root.contains(path)) return traversal_refused();
  std::error_code ec;
  if (action->second == "mkdir") {
    if (Status made = make_directories(target); !made) return json_error(500, "mkdir: " + made.error().message());
    return json_response(200, dump_json(Json{{"created", path}, {"ok", true}}));
  }
  const bool is_rename = action->second == "rename" || action->second == "move";
  if (!is_rename && action->second != "copy") return json_error(400, "Unknown action: " + action->second);

  auto to = params.find("to");
  if (to == params.end()) {
    return json_error(400, is_rename ? "Missing ?to= for rename/move" : "Missing ?to= for copy");
  }
  const fs::path destination = root / to->second;
  if (!resolved_root.contains(to->second)) return json_error(403, "Destination path traversal not allowed");
  if (fs::path parent = destination.parent_path(); !parent.empty()) (void)make_directories(parent);
  if (is_rename) {
    if (::rename(target.c_str(), destination.c_str()) != 0) {
      return json_error(500, "Rename: " + os_error_text(errno));
    }
  } else if (fs::is_directory(target, ec)) {
    if (Status copied = copy_dir_recursive(target, destination, root); !copied) {
      return json_error(500, "Copy dir: " + copied.error().message());
    }
  } else {
    Result<uint64_t> copied = copy_file_replacing(target, destination);
    if (!copied) return json_error(500, "Copy: " + copied.error().message());
  }
  return json_response(200, dump_json(Json{{"from", path}, {"ok", true}, {"to", to->second}}));
}

HttpResponse handle_delete(const ResolvedRoot& root, const std::string& path) {
  if (path.empty()) return json_error(400, "Cannot delete repository root");
  const fs::path target = root.root() / path;
  if (!root.contains(path)) return traversal_refused();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status)) return json_error(404, "Not found");
  if (fs::is_directory(status)) {
    // The root by another name ("a/..", ".", a link to it followed by "/.") is the root; a link to it
    // is only a link and goes as a file does.
    if (fs::equivalent(target, root.root(), ec)) return json_error(400, "Cannot delete repository root");
    fs::remove_all(target, ec);
  } else {
    fs::remove(target, ec);
  }
  if (ec) return json_error(500, "Delete error: " + error_text(ec));
  return json_response(200, dump_json(Json{{"deleted", path}, {"ok", true}}));
}

HttpResponse handle_list_contexts(const std::shared_ptr<ServerState>& state) {
  return json_response(200, dump_json(Json{{"contexts", state->list_repo_names()}}));
}

namespace {

// The request's context and path, once the context is known to be registered and its root to exist.
struct ContextTarget {
  std::string context;
  std::string path;
  ResolvedRoot root;
};

// Returned on an I/O thread when the registry is busy: the request goes to a blocking worker instead.
struct RegistryBusy {};

// The context and path taken from the URL, once the registry knows the context, with the path of its
// plain-file root, which may not exist yet.
struct NamedTarget {
  std::string context;
  std::string path;
  std::string root;
};

// The steps every request below "/api/files/" begins with: the context and path taken from the URL,
// the registry asked for the context. A response when one of them fails. With `no_wait` (on an I/O
// thread) a registry that is not free at once gives RegistryBusy.
std::variant<HttpResponse, NamedTarget, RegistryBusy> name_context(std::string_view raw_path, ServerState& state,
                                                                   bool no_wait) {
  std::string_view rest = raw_path.substr(files_prefix.size());
  const size_t slash = rest.find('/');
  std::string context = percent_decode_lossy(rest.substr(0, slash));
  std::string path = slash == rest.npos ? std::string() : percent_decode_lossy(rest.substr(slash + 1));
  if (context.empty()) return json_error(400, "Missing repository name");

  if (no_wait) {
    std::optional<Result<std::shared_ptr<Repository>>> found = state.try_get_repo(context);
    if (!found) return RegistryBusy{};
    if (!*found) return json_error(404, "Repository '" + context + "' not found");
  } else if (!state.get_repo(context)) {
    return json_error(404, "Repository '" + context + "' not found");
  }
  std::string root = state.get_repo_webdav_dir(context);
  return NamedTarget{std::move(context), std::move(path), std::move(root)};
}

// The context's plain-file root made, after name_context.
std::variant<HttpResponse, ContextTarget> resolve_context(NamedTarget named) {
  fs::path root(std::move(named.root));
  // Mostly the root is there already, and then it needs no making.
  std::optional<ResolvedRoot> resolved = ResolvedRoot::of_directory(root);
  if (!resolved) {
    if (Status made = make_directories(root); !made) {
      return json_error(500, "Failed to prepare WebDAV root for '" + named.context + "': " + made.error().message());
    }
    resolved.emplace(std::move(root));
  }
  return ContextTarget{std::move(named.context), std::move(named.path), std::move(*resolved)};
}

// The steps every request below "/api/files/" begins with: name_context, then resolve_context.
std::variant<HttpResponse, ContextTarget, RegistryBusy> open_context(std::string_view raw_path, ServerState& state,
                                                                     bool no_wait = false) {
  std::variant<HttpResponse, NamedTarget, RegistryBusy> named = name_context(raw_path, state, no_wait);
  if (HttpResponse* refused = std::get_if<HttpResponse>(&named)) return std::move(*refused);
  if (std::holds_alternative<RegistryBusy>(named)) return RegistryBusy{};
  std::variant<HttpResponse, ContextTarget> resolved = resolve_context(std::move(std::get<NamedTarget>(named)));
  if (HttpResponse* refused = std::get_if<HttpResponse>(&resolved)) return std::move(*refused);
  return std::move(std::get<ContextTarget>(resolved));
}

// A small regular file the page cache holds, read by a path that has neither a symbolic link nor
// "..", root included: such a path needs no walk to be judged in the area. Absent whenever the path
// is not of that shape or the file not like that; the request then takes the usual way.
std::optional<Answer> read_small_file_without_links(const NamedTarget& at) {
  std::optional<OpenedFile> file = open_small_file_without_links(at.root, at.path, inline_file_bytes);
  if (!file) return std::nullopt;
  // The status only bounds the read: what was opened is what is served.
  std::optional<std::string> bytes = read_cached_file(file->fd.get(), inline_file_bytes, &file->st);
  if (!bytes) return std::nullopt;
  // The path leads to a regular file, so it ends in the file's name.
  const std::string_view name = std::string_view(at.path).substr(at.path.rfind('/') + 1);
  return Answer::now(named_file_response(name, std::move(*bytes)), std::move(file->fd));
}

}  // namespace

HttpResponse handle_files_api(const HttpRequest& request, const std::shared_ptr<ServerState>& state) {
  const std::string_view raw_path = request_path(request.target);
  if (raw_path == "/api/contexts") return handle_list_contexts(state);
  if (!raw_path.starts_with(files_prefix)) return simple_response(404, "Not Found");

  std::variant<HttpResponse, ContextTarget, RegistryBusy> opened = open_context(raw_path, *state);
  if (HttpResponse* refused = std::get_if<HttpResponse>(&opened)) return std::move(*refused);
  const ContextTarget& at = std::get<ContextTarget>(opened);
  const ResolvedRoot& root = at.root;

  if (request.method == "GET") return handle_get(root, at.context, at.path);
  if (request.method == "PUT") return handle_put(root, at.path, request);
  if (request.method == "POST") return handle_action(root, at.path, query_of(request.target));
  if (request.method == "DELETE") return handle_delete(root, at.path);
  return simple_response(405, "Method not allowed");
}

Answer start_files_api(const HttpRequest& request, const std::shared_ptr<ServerState>& state) {
  const std::string_view raw_path = request_path(request.target);
  // Reads, and uploads small enough to have arrived in memory, are done here as far as they need no
  // waiting; everything else (listings, actions, deletions, the registry listing) on a worker.
  const bool is_get = request.method == "GET";
  const bool is_small_put =
      request.method == "PUT" && !request.body_file && request.body.size() <= inline_file_bytes;
  if (!raw_path.starts_with(files_prefix) || !(is_get || is_small_put)) {
    return Answer::later([&request, state] { return handle_files_api(request, state); });
  }

  std::variant<HttpResponse, NamedTarget, RegistryBusy> named = name_context(raw_path, *state, /*no_wait=*/true);
  if (HttpResponse* refused = std::get_if<HttpResponse>(&named)) return Answer::now(std::move(*refused));
  if (std::holds_alternative<RegistryBusy>(named)) {
    return Answer::later([&request, state] { return handle_files_api(request, state); });
  }
  if (is_get) {
    if (std::optional<Answer> served = read_small_file_without_links(std::get<NamedTarget>(named))) {
      return std::move(*served);
    }
  }
  std::variant<HttpResponse, ContextTarget> opened = resolve_context(std::move(std::get<NamedTarget>(named)));
  if (HttpResponse* refused = std::get_if<HttpResponse>(&opened)) return Answer::now(std::move(*refused));
  const ContextTarget& at = std::get<ContextTarget>(opened);
  const ResolvedRoot& root = at.root;
  if (is_get) return start_get(root, at.context, at.path);
  std::shared_ptr<void> replaced;
  HttpResponse response = handle_put(root, at.path, request, &replaced);
  return Answer::now(std::move(response), std::move(replaced));
}

}  // namespace zq::server
