// The pieces of the files API below its entry point, for its unit tests. Every path argument is the
// decoded {path} of the request, relative to `root`, the context's plain-file area.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/containment.h"
#include "http/message.h"
#include "zelk_quarvel/error.h"

namespace zq::server {

class ServerState;

// `status` with the JSON body {"error": message}.
HttpResponse json_error(int status, std::string_view message);

// A time as RFC 3339 in UTC with the offset "+00:00", with 0, 3, 6 or 9 fraction digits: as few as
// show the value exactly.
std::string rfc3339_utc(int64_t seconds, int64_t nanoseconds);

// The pairs of an action query string: pieces split at "&", key before the first "=", value after
// it, neither decoded; pieces without "=" ignored; a later key replaces an earlier one.
std::map<std::string, std::string> parse_action_query(std::string_view query);

// Copies the directory `source` into `destination` (created with its parents), entry by entry in
// listing order, descending into real directories (not links to them). Entries whose links lead
// outside `root` are left out. The entries are all listed before anything is made, so a destination
// inside the source receives what the source held. The first failure stops the copy and comes back as
// an Io error; what was copied so far stays.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                          const std::filesystem::path& root);

HttpResponse handle_get(const ResolvedRoot& root, const std::string& context, const std::string& path);
// `release_later`: see replace_file.
HttpResponse handle_put(const ResolvedRoot& root, const std::string& path, const HttpRequest& request,
                        std::shared_ptr<void>* release_later = nullptr);
HttpResponse handle_action(const ResolvedRoot& root, const std::string& path, std::string_view query);
HttpResponse handle_delete(const ResolvedRoot& root, const std::string& path);
HttpResponse handle_list_contexts(const std::shared_ptr<ServerState>& state);

}  // namespace zq::server
