// Reading an artifact's full content from the store: decoding its stored row and, for a row that holds
// a delta, rebuilding the content from the chain of delta sources beneath it.
#pragma once

#include <cstdint>
#include <string>

#include "zelk_quarvel/error.h"

namespace zq {

class Database;

// The full content of artifact `rid`. Each row of the delta chain is read and decoded with its own
// connection lease, and nothing is cached between calls. Fails with ArtifactNotFound (record id in
// decimal) for a missing row anywhere on the chain, Decompression for a row that does not decode,
// DeltaFailed for a delta that does not apply, for a chain that returns to a record already on it
// ("delta chain loops at record " + id) or one of more than 10000 links ("delta chain longer than
// 10000"), and Pool when no connection is free. Deep chains use no recursion.
Result<std::string> get_artifact_content(const Database& db, std::int64_t rid);

}  // namespace zq
