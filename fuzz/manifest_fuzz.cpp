// Fuzz target for the manifest parser, which reads check-in cards from stored rows and from peers.
// Besides crashes and sanitizer findings it checks that the card-string escaping round-trips and
// that a parsed manifest only ever fails with the invalid-artifact kind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "zelk_quarvel/artifact/manifest.h"

namespace {

using zq::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  zq::Result<zq::Manifest> manifest = zq::parse_manifest(input);
  if (!manifest) {
    check(manifest.error().kind() == zq::ErrorKind::InvalidArtifact, "parse errors are InvalidArtifact");
  } else {
    // Every name and comment the parser hands out is decoded text; encoding it again must give a card
    // value without a raw space or line feed, which would split the card when written back.
    for (const zq::FileEntry& file : manifest->files) {
      const std::string encoded = zq::encode_manifest_string(file.name);
      check(encoded.find_first_of(" \n") == std::string::npos, "encoded name holds no separator");
      check(zq::decode_manifest_string(encoded) == file.name, "file name round-trips");
    }
    check(zq::decode_manifest_string(zq::encode_manifest_string(manifest->comment)) == manifest->comment,
          "comment round-trips");
  }

  check(zq::decode_manifest_string(zq::encode_manifest_string(input)) == input, "any text round-trips");
  return 0;
}
