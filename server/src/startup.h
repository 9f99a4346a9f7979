// The start-up sequence of the server program and the resolution of its base directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq::server {

class Runtime;

// The parsed command line.
struct Cli {
  std::optional<std::filesystem::path> path;
  std::vector<std::string> sync_listen;
};

// --path when given, else HOME (or the user database's home directory) + "zelk/var/quarvel".
Result<std::filesystem::path> resolve_base_dir(const Cli& cli);

// Runs every start-up step in order, then serves until SIGINT. Returns the process exit status;
// fatal failures are reported as "Error: " + the error's text.
int run_startup(const Cli& cli, Runtime& runtime);

}  // namespace zq::server
