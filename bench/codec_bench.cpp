// Throughput of the content codecs on 1 MiB inputs: blob encoding and decoding, delta application and
// the three digests. Bytes processed count the content side (the uncompressed or produced bytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/artifact/delta.h"
#include "zelk_quarvel/hash.h"

namespace {

constexpr size_t content_bytes = size_t{1} << 20;

// Text-like content that compresses about as well as source files do: words from a small vocabulary
// picked by a fixed pseudo-random sequence.
std::string text_content(size_t n) {
  static const char* const words[] = {"repository ", "check-in ", "artifact ", "delta ",
                                      "branch ",     "manifest ", "content\n", "hash ",
                                      "the ",        "of ",       "(x);\n",    "42 "};
  std::string out;
  out.reserve(n + 16);
  uint32_t x = 2463534242u;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += words[x % (sizeof words / sizeof words[0])];
  }
  out.resize(n);
  return out;
}

// A digit string of a delta integer.
std::string delta_int(uint32_t value) {
  static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 63]);
    value >>= 6;
  } while (value != 0);
  return out;
}

// A delta that rebuilds a 1 MiB target from a 1 MiB source the way real edits look: runs of copied
// source (about 2 KiB each, taken from shifting offsets) separated by short literal insertions.
std::string edit_delta(const std::string& source, size_t target_bytes) {
  std::string commands;
  size_t produced = 0;
  size_t offset = 0;
  while (produced < target_bytes) {
    const size_t copy = std::min<size_t>(2000, target_bytes - produced);
    if (offset + copy > source.size()) offset = 0;
    commands += delta_int(static_cast<uint32_t>(copy)) + "@" + delta_int(static_cast<uint32_t>(offset)) + ",";
    produced += copy;
    offset += copy + 37;
    const size_t literal = std::min<size_t>(24, target_bytes - produced);
    if (literal > 0) {
      commands += delta_int(static_cast<uint32_t>(literal)) + ":" + std::string(literal, '+');
      produced += literal;
    }
  }
  return delta_int(static_cast<uint32_t>(produced)) + "\n" + commands + "0;";
}

void BM_Compress(benchmark::State& state) {
  const std::string content = text_content(content_bytes);
  for (auto _ : state) {
    zq::Result<std::string> stored = zq::compress(content);
    benchmark::DoNotOptimize(stored);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond);

void BM_DecodeBlob(benchmark::State& state) {
  const std::string content = text_content(content_bytes);
  const std::string stored = *zq::compress(content);
  for (auto _ : state) {
    zq::Result<std::string> decoded = zq::decode_blob(stored);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_DecodeBlob)->Unit(benchmark::kMillisecond);

void BM_ApplyDelta(benchmark::State& state) {
  const std::string source = text_content(content_bytes);
  const std::string delta = edit_delta(source, content_bytes);
  for (auto _ : state) {
    zq::Result<std::string> out = zq::apply_delta(source, delta);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content_bytes));
}
BENCHMARK(BM_ApplyDelta)->Unit(benchmark::kMicrosecond);

template <std::string (*digest)(std::string_view)>
void BM_Digest(benchmark::State& state) {
  const std::string content = text_content(content_bytes);
  for (auto _ : state) {
    std::string hex = digest(content);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_Digest<zq::sha1_hex>)->Name("BM_Sha1")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Digest<zq::sha3_256_hex>)->Name("BM_Sha3_256")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Digest<zq::md5_hex>)->Name("BM_Md5")->Unit(benchmark::kMicrosecond);

}  // namespace
