// Seeding of the default repository "core": creates only the parts that are missing.
#include "seed.h"

#include <memory>
#include <string>
#include <system_error>

#include "log.h"
#include "zelk_quarvel/error.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/metadata.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server {

namespace {

namespace fs = std::filesystem;

constexpr const char* readme_text =
    "# core\n"
    "\n"
    "Default ZelkQuarvel repository, seeded automatically on first start.\n";

// Whatever makes asking for the path's metadata fail counts as missing.
bool is_missing(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return static_cast<bool>(ec);
}

// Creates the database and its first check-in. False when seeding must stop here (already logged).
bool seed_database(const fs::path& db_path) {
  Result<std::shared_ptr<Repository>> repo = Repository::init(db_path);
  if (!repo) {
    log_line("[Server] Failed to init default quarvel repo at " + db_path.string() + ": " +
             repo.error().display());
    return false;
  }
  Result<std::string> checkin = (*repo)
                                    ->commit()
                                    .message("seed: initial README for default core repository")
                                    .author("zelk_quarvel")
                                    .initial()
                                    .file("README.md", readme_text)
                                    .execute();
  if (!checkin) {
    // The database stays without a check-in; later starts see it and do not try again.
    log_line("[Server] core/db.quarvel created but seed commit failed: " + checkin.error().display());
    return false;
  }
  log_line("[Server] Seeded default quarvel repo at " + db_path.string());
  return true;
}

}  // namespace

void seed_default_quarvel_repo(const fs::path& base) {
  const fs::path core = base / "core";
  std::error_code ec;
  fs::create_directories(core, ec);
  if (ec) {
    log_line("[Server] Failed to create default repo directory " + core.string() + ": " +
             os_error_text(ec.value()));
    return;
  }

  const fs::path db_path = core / "db.quarvel";
  if (is_missing(db_path) && !seed_database(db_path)) return;

  const fs::path webdav = core / "webdav";
  if (is_missing(webdav)) {
    fs::create_directories(webdav, ec);
    if (ec) {
      log_line("[Server] Failed to create default webdav dir " + webdav.string() + ": " +
               os_error_text(ec.value()));
      return;
    }
  }

  const fs::path toml_path = core / "repo.toml";
  if (is_missing(toml_path)) {
    RepoMetadata meta = RepoMetadata::create("core");
    meta.description = "Default core repository";
    if (std::optional<MetadataError> error = write_metadata(toml_path, meta)) {
      log_line("[Server] Failed to write repo.toml: " + error->text());
    } else {
      log_line("[Server] Wrote default repo metadata at " + toml_path.string());
    }
  }
}

}  // namespace zq::server
