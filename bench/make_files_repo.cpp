// make_files_repo: writes a repository database whose trunk holds one check-in of many small text
// files, for the file-method scenarios of files_rpc_bench.sh.
//
//   make_files_repo DB_PATH [FILES] [BYTES_PER_FILE] [FILES_PER_DIRECTORY]
//
// The files are dirNN/fileNNN.txt, each BYTES_PER_FILE bytes of distinct text, FILES_PER_DIRECTORY to
// a directory (defaults 1000, 1024, 50). DB_PATH must not exist yet. Exit status 0 on success.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/repository.h"

namespace {

// About `bytes` of text that differs from file to file, shaped like source lines.
std::string file_text(size_t index, size_t bytes) {
  std::string text;
  for (size_t line = 0; text.size() < bytes; ++line) {
    text += "// file " + std::to_string(index) + ", line " + std::to_string(line) + ": value_" +
            std::to_string((index * 7919 + line * 104729) % 1000003) + " = compute(" + std::to_string(line) +
            ");\n";
  }
  text.resize(bytes);
  return text;
}

std::string file_path(size_t index, size_t per_dir) {
  char path[64];
  std::snprintf(path, sizeof path, "dir%02zu/file%03zu.txt", index / per_dir, index % per_dir);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: make_files_repo DB_PATH [FILES] [BYTES_PER_FILE] [FILES_PER_DIRECTORY]\n");
    return 2;
  }
  const size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1024;
  const size_t per_dir = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 50;
  if (per_dir == 0) return 2;

  zq::Result<std::shared_ptr<zq::Repository>> repo = zq::Repository::init(argv[1]);
  if (!repo) {
    std::fprintf(stderr, "make_files_repo: %s\n", repo.error().display().c_str());
    return 1;
  }
  zq::CommitBuilder commit = (*repo)->commit();
  commit.message("bench: seed files").author("bench").initial();
  for (size_t i = 0; i < files; ++i) {
    commit.file(file_path(i, per_dir), file_text(i, bytes));
  }
  zq::Result<std::string> checkin = commit.execute();
  if (!checkin) {
    std::fprintf(stderr, "make_files_repo: %s\n", checkin.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", checkin->c_str());
  return 0;
}
