// Applying a delta: a compact recipe that builds one artifact's content from the content of another
// (its source) by copying ranges of the source and inserting literal bytes. Deltas arrive from peers;
// the store applies them and never writes any of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelk_quarvel/error.h"

namespace zq {

// Reads one base-64 integer of a delta at `pos` and moves `pos` past it. Digits are "0"-"9", "A"-"Z",
// "_", "a"-"z", "~" (values 0 to 63), most significant first, at most 10 of them; the value keeps the
// low 32 bits. Fails with DeltaFailed: "Expected integer at position " + pos when no digit stands at
// `pos` (then `pos` is unchanged), "Integer too large" on an 11th digit (then `pos` is past it).
Result<uint32_t> decode_int(std::string_view delta, size_t& pos);

// The content that `delta` builds from `source`. Every malformed delta, and one whose output length
// differs from the length its header declares, fails with DeltaFailed and a text naming what was
// wrong and at which byte position. The checksum of the end command is not verified, and bytes after
// the end command are ignored. Reads both inputs in place and allocates only the output.
Result<std::string> apply_delta(std::string_view source, std::string_view delta);

}  // namespace zq
