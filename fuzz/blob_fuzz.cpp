// Fuzz target for the stored-blob codec and the digests. The input is taken as the stored bytes of a
// row and also as content to store. Checks: decoding fails only with Decompression; raw forms decode
// to themselves; every content survives compress then decode; the digests have their lengths and the
// incremental MD5 agrees with the one-shot one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/hash.h"

namespace {

using zq::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  zq::Result<std::string> decoded = zq::decode_blob(input);
  if (decoded) {
    const bool zlib_form =
        !input.empty() && (static_cast<unsigned char>(input[0]) == 0x78 ||
                           (input.size() >= 5 && static_cast<unsigned char>(input[4]) == 0x78));
    if (!zlib_form) check(*decoded == input, "raw forms decode to themselves");
  } else {
    check(decoded.error().kind() == zq::ErrorKind::Decompression, "decode errors are Decompression");
    check(!decoded.error().message().empty(), "decode errors carry a text");
  }

  zq::Result<std::string> stored = zq::compress(input);
  check(stored.has_value(), "compress succeeds");
  check(input.empty() == stored->empty(), "only empty content is stored as nothing");
  zq::Result<std::string> round_trip = zq::decode_blob(*stored);
  check(round_trip.has_value() && *round_trip == input, "compress then decode gives the content back");

  check(zq::sha1_hex(input).size() == 40, "SHA-1 length");
  check(zq::sha3_256_hex(input).size() == 64, "SHA3-256 length");
  zq::Md5 md5;
  const size_t half = input.size() / 2;
  md5.update(input.substr(0, half));
  md5.update(input.substr(half));
  check(md5.hex_digest() == zq::md5_hex(input), "incremental MD5 agrees with one-shot MD5");
  return 0;
}
