// The files API over each repository's plain-file area: paths below "/api/files/" and the path
// "/api/contexts".
#pragma once

#include <memory>

#include "http/message.h"

namespace zq::server {

class ServerState;

// Answers one files API request. Blocks on the file system: call it from a blocking worker.
HttpResponse handle_files_api(const HttpRequest& request, const std::shared_ptr<ServerState>& state);

// The same answer, begun on an I/O thread: reads of small files the page cache holds and small
// uploads held in memory are answered here, the rest comes back as work for a blocking worker.
Answer start_files_api(const HttpRequest& request, const std::shared_ptr<ServerState>& state);

}  // namespace zq::server
