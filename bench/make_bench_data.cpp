// make_bench_data: writes the inputs of the side-by-side benchmarks in scripts/bench.sh, so that our
// server and the tools we compare against see exactly the same bytes.
//
//   make_bench_data tree DIR FILES BYTES PER_DIR             the files as plain files below DIR
//   make_bench_data commit-body OUT REPO FILES BYTES PER_DIR  a "repo.commit" request adding them all
//   make_bench_data files-repo DB FILES BYTES PER_DIR         a repository whose trunk holds them
//   make_bench_data history-repo DB COMMITS                   COMMITS check-ins on trunk
//   make_bench_data merge-repo DB FILES BYTES PER_DIR CHANGED trunk with the files, and a branch
//                                                            "feature" that changes CHANGED of them
//
// The files are dirNN/fileNNN.txt, BYTES bytes of distinct source-like text each, PER_DIR to a
// directory. A DB path must not exist yet. Exit status 0 on success, 1 on failure, 2 on bad usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/repo/builders/branches.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/builders/fs.h"
#include "zelk_quarvel/repo/repository.h"

namespace {

struct TreeShape {
  size_t files = 1000;
  size_t bytes = 2048;
  size_t per_dir = 50;
};

std::string file_text(size_t index, size_t bytes, std::string_view tag = "") {
  std::string text;
  for (size_t line = 0; text.size() < bytes; ++line) {
    text += "// file " + std::to_string(index) + std::string(tag) + ", line " + std::to_string(line) +
            ": value_" + std::to_string((index * 7919 + line * 104729) % 1000003) + " = compute(" +
            std::to_string(line) + ");\n";
  }
  text.resize(bytes);
  return text;
}

std::string file_path(size_t index, size_t per_dir) {
  char path[64];
  std::snprintf(path, sizeof path, "dir%02zu/file%03zu.txt", index / per_dir, index % per_dir);
  return path;
}

// The generated texts hold only printable ASCII and newlines, so this is all the escaping JSON needs.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      (out += '\\') += c;
    else
      out += c;
  }
  return out + "\"";
}

bool fail(const zq::ZelkQuarvelError& error) {
  std::fprintf(stderr, "make_bench_data: %s\n", error.display().c_str());
  return false;
}

bool write_tree(const std::filesystem::path& dir, const TreeShape& shape) {
  for (size_t i = 0; i < shape.files; ++i) {
    const std::filesystem::path path = dir / file_path(i, shape.per_dir);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << file_text(i, shape.bytes);
    if (!out) return false;
  }
  return true;
}

bool write_commit_body(const std::filesystem::path& out_path, std::string_view repo, const TreeShape& shape) {
  std::string body = R"({"jsonrpc":"2.0","method":"repo.commit","id":1,"params":{"repo":)" + json_text(repo) +
                     R"(,"author":"bench","message":"first","files":{)";
  for (size_t i = 0; i < shape.files; ++i) {
    if (i) body += ',';
    body += json_text(file_path(i, shape.per_dir)) + ":" + json_text(file_text(i, shape.bytes));
  }
  body += "}}}";
  std::ofstream out(out_path, std::ios::binary);
  out << body;
  return static_cast<bool>(out);
}

zq::Result<std::shared_ptr<zq::Repository>> files_repo(const char* db, const TreeShape& shape) {
  zq::Result<std::shared_ptr<zq::Repository>> repo = zq::Repository::init(db);
  if (!repo) return repo;
  zq::CommitBuilder commit = (*repo)->commit();
  commit.message("bench: seed files").author("bench").initial();
  for (size_t i = 0; i < shape.files; ++i) commit.file(file_path(i, shape.per_dir), file_text(i, shape.bytes));
  zq::Result<std::string> checkin = commit.execute();
  if (!checkin) return checkin.error();
  return repo;
}

bool history_repo(const char* db, size_t commits) {
  zq::Result<std::shared_ptr<zq::Repository>> repo = zq::Repository::init(db);
  if (!repo) return fail(repo.error());
  std::string parent;
  for (size_t i = 0; i < commits; ++i) {
    zq::CommitBuilder commit = (*repo)->commit();
    commit.message("change " + std::to_string(i)).author("bench");
    if (parent.empty())
      commit.initial();
    else
      commit.parent(parent);
    commit.file("counter.txt", "value " + std::to_string(i) + "\n");
    zq::Result<std::string> checkin = commit.execute();
    if (!checkin) return fail(checkin.error());
    parent = *checkin;
  }
  return true;
}

bool merge_repo(const char* db, const TreeShape& shape, size_t changed) {
  zq::Result<std::shared_ptr<zq::Repository>> repo = files_repo(db, shape);
  if (!repo) return fail(repo.error());
  zq::Result<std::string> branch = (*repo)->branches().create("feature").from_branch("trunk").author("bench").execute();
  if (!branch) return fail(branch.error());
  // The changed files are spread over the tree, one every FILES / CHANGED.
  zq::Result<zq::FsBuilder> edit = (*repo)->fs().on_branch("feature");
  if (!edit) return fail(edit.error());
  edit->message("feature changes").author("bench");
  const size_t step = changed ? std::max<size_t>(1, shape.files / changed) : 1;
  for (size_t n = 0; n < changed; ++n) {
    const size_t i = (n * step) % shape.files;
    edit->write(file_path(i, shape.per_dir), file_text(i, shape.bytes, " (feature)"));
  }
  zq::Result<std::string> checkin = edit->execute();
  if (!checkin) return fail(checkin.error());
  return true;
}

size_t number(const char* text) { return std::strtoul(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  auto shape_at = [&](int first) {
    return TreeShape{number(argv[first]), number(argv[first + 1]), number(argv[first + 2])};
  };
  bool ok = false;
  if (mode == "tree" && argc == 6) {
    ok = write_tree(argv[2], shape_at(3));
  } else if (mode == "commit-body" && argc == 7) {
    ok = write_commit_body(argv[2], argv[3], shape_at(4));
  } else if (mode == "files-repo" && argc == 6) {
    zq::Result<std::shared_ptr<zq::Repository>> repo = files_repo(argv[2], shape_at(3));
    ok = repo ? true : fail(repo.error());
  } else if (mode == "history-repo" && argc == 4) {
    ok = history_repo(argv[2], number(argv[3]));
  } else if (mode == "merge-repo" && argc == 7) {
    ok = merge_repo(argv[2], shape_at(3), number(argv[6]));
  } else {
    std::fprintf(stderr, "usage: see the comment at the top of bench/make_bench_data.cpp\n");
    return 2;
  }
  return ok ? 0 : 1;
}
