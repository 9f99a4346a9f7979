// zelk_quarvel_server: parses the command line, builds the runtime and runs the start-up sequence.
#include <CLI/CLI.hpp>

#include <csignal>
#include <exception>
#include <memory>

#include "log.h"
#include "runtime.h"
#include "startup.h"

int main(int argc, char** argv) {
  // Built before the command line is read, so a failure here ends with status 1 even for --help.
  std::unique_ptr<zq::server::Runtime> runtime;
  try {
    runtime = std::make_unique<zq::server::Runtime>();
  } catch (const std::exception&) {
    zq::server::log_line("Failed building the Runtime");
    return 1;
  }

  CLI::App app{"ZelkQuarvel Server \xE2\x80\x94 version control and code repository system",
               "zelk_quarvel_server"};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "zelk_quarvel_server 0.2.2", "Print version");

  zq::server::Cli cli;
  std::string path;
  app.add_option("--path", path, "Directory holding per-repo subdirectories (default: `~/zelk/var/quarvel`)")
      ->type_name("PATH");
  // Each flag takes exactly one value, so a bare word after the address is not taken as a second
  // address.
  app.add_option("--sync-listen", cli.sync_listen,
                 "Bind a QUIC sync listener at this address. Repeatable for IPv4 and IPv6 (e.g. "
                 "`--sync-listen 0.0.0.0:4443 --sync-listen [::]:4443`). When omitted, no inbound sync "
                 "listener is started")
      ->type_name("ADDR")
      ->allow_extra_args(false);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit prints the help, version or error text. It returns 0 for help and version; the
    // library's various error codes all become 2.
    int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  // Counting the flag tells an omitted --path from one given as an empty string; when omitted,
  // cli.path keeps its initial state.
  if (app.count("--path") > 0) cli.path = path;

  return zq::server::run_startup(cli, *runtime);
}
