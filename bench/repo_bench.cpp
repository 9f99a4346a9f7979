// Check-in writer and readers on a tree of 1 000 files of 2 KiB: the first commit, a one-file
// change on top of it, reading one file and listing the tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zelk_quarvel/repo/builders/branches.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/builders/files.h"
#include "zelk_quarvel/repo/builders/fs.h"
#include "zelk_quarvel/repo/builders/merge.h"
#include "zelk_quarvel/repo/repository.h"

namespace {

// BM_ListTree and BM_MergePreview also check their results against this count, so a smaller or
// larger tree must come from here.
constexpr int tree_files = 1000;
constexpr size_t file_bytes = 2048;

// mkdtemp replaces the six X characters in place, so the pattern has to be a writable string, and
// afterwards it holds the name of the directory just created.
std::filesystem::path fresh_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zq-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Distinct, mildly compressible contents.
std::vector<std::pair<std::string, std::string>> make_tree() {
  std::vector<std::pair<std::string, std::string>> files;
  // The state runs on from one file to the next, so contents differ, while the fixed non-zero seed
  // gives the same bytes in every run. A zero state would stay zero under these shifts.
  uint64_t state = 88172645463325252ull;
  for (int i = 0; i < tree_files; ++i) {
    std::string content;
    content.reserve(file_bytes);
    while (content.size() < file_bytes) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      content += "line " + std::to_string(state % 100000) + " of file " + std::to_string(i) + "\n";
    }
    // The last line usually overshoots, and this cuts it so that each file is exactly 2048 bytes.
    content.resize(file_bytes);
    // File 507 lands in dir7, since 507 % 20 = 7, which is the path BM_ReadOneFile asks for. The
    // 20 directories get 50 files each.
    files.emplace_back("dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".txt", std::move(content));
  }
  return files;
}

// Built on the first call and kept for the whole process, so the benchmarks share one set of
// contents and the reference stays valid.
const std::vector<std::pair<std::string, std::string>>& tree() {
  static const auto files = make_tree();
  return files;
}

// The directory is created by its member initializer, before the constructor body opens the
// database inside it.
struct Fixture {
  std::filesystem::path dir = fresh_dir();
  std::shared_ptr<zq::Repository> repo;
  std::string tip;

  Fixture() {
    repo = *zq::Repository::init(dir / "db.quarvel");
    zq::CommitBuilder builder = repo->commit().message("first").author("bench").initial();
    for (const auto& [path, content] : tree()) builder.file(path, content);
    tip = *builder.execute();
  }
  ~Fixture() {
    // Gives up the fixture's hold on the repository before the directory with its database is
    // deleted.
    repo.reset();
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Each pass needs a new, empty repository, because only then is the commit an initial one.
// Creating and deleting it happens with the timer paused.
void BM_FirstCommit1000Files(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::path dir = fresh_dir();
    auto repo = *zq::Repository::init(dir / "db.quarvel");
    state.ResumeTiming();
    zq::CommitBuilder builder = repo->commit().message("first").author("bench").initial();
    for (const auto& [path, content] : tree()) builder.file(path, content);
    zq::Result<std::string> hash = builder.execute();
    if (!hash) state.SkipWithError(hash.error().display().c_str());
    state.PauseTiming();
    repo.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstCommit1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// A one-file write on top of the tree: the file-system builder reads the tip's tree and commits it
// with one file changed.
void BM_OneFileChangeOn1000Files(benchmark::State& state) {
  Fixture fixture;
  int round = 0;
  for (auto _ : state) {
    // The growing round number makes each write differ from the one before: "changed 1", then
    // "changed 2". The path already exists in the tree, so the file count stays at 1000.
    zq::Result<std::string> hash = fixture.repo->fs()
                                       .message("change")
                                       .author("bench")
                                       .write("dir0/file0.txt", "changed " + std::to_string(++round))
                                       .execute();
    if (!hash) state.SkipWithError(hash.error().display().c_str());
  }
}
BENCHMARK(BM_OneFileChangeOn1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOneFile(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    zq::Result<std::string> content = fixture.repo->files().on_trunk().read("dir7/file507.txt");
    if (!content) state.SkipWithError(content.error().display().c_str());
    benchmark::DoNotOptimize(content);
  }
}
BENCHMARK(BM_ReadOneFile)->Unit(benchmark::kMicrosecond);

void BM_ListTree(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    zq::Result<std::vector<zq::FileInfo>> files = fixture.repo->files().on_trunk().list();
    if (!files || files->size() != tree_files) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_ListTree)->Unit(benchmark::kMicrosecond);

}  // namespace

// Preview of merging a branch that changed 10 of the 1 000 files back into trunk.
void BM_MergePreview(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.repo->branches().create("feature").from_branch("trunk").author("bench").execute()) std::abort();
  zq::Result<zq::FsBuilder> edit = fixture.repo->fs().on_branch("feature");
  if (!edit) std::abort();
  edit->message("feature changes").author("bench");
  // The step is 1000 / 10 = 100, giving files 0, 100, up to 900. All of them are multiples of 20,
  // so the ten changes all fall in dir0.
  for (int i = 0; i < tree_files; i += tree_files / 10) edit->write(tree()[i].first, "feature " + std::to_string(i));
  if (!edit->execute()) std::abort();
  for (auto _ : state) {
    zq::Result<zq::MergeReport> report = fixture.repo->merge().from("feature").into("trunk").preview();
    // The report is expected to have an entry for each file of the tree, not just the ten changed
    // ones.
    if (!report || report->files.size() != tree_files) state.SkipWithError("preview failed");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_MergePreview)->Unit(benchmark::kMillisecond);
