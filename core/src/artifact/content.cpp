// Full content of a stored artifact: the chain of delta sources is walked iteratively from the
// requested record down to a row stored whole, then the deltas are applied outward again.
#include "zelk_quarvel/artifact/content.h"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/artifact/delta.h"
#include "zelk_quarvel/repo/database.h"

namespace zq {

namespace {

// A sound repository has short chains; this bounds the work and memory a damaged or hostile one
// can cost.
constexpr std::size_t max_delta_chain_links = 10000;

// One record of the chain with its decoded row: a delta for every record but the last.
struct ChainLink {
  std::int64_t rid;
  std::string decoded;
};

}  // namespace

Result<std::string> get_artifact_content(const Database& db, std::int64_t rid) {
  std::vector<ChainLink> chain;
  std::unordered_set<std::int64_t> on_chain;
  std::int64_t current = rid;
  for (;;) {
    // Per record: read its row, decode it, then ask for its source, so failures surface in that
    // order, record by record from the requested one down.
    Result<std::string> stored = db.get_blob_by_rid(current);
    if (!stored) return std::move(stored).error();
    Result<std::string> decoded = decode_blob(*stored);
    if (!decoded) return std::move(decoded).error();
    chain.push_back({current, std::move(*decoded)});
    on_chain.insert(current);

    std::optional<std::int64_t> source;
    {
      Result<PooledConnection> conn = db.connection();
      if (!conn) return std::move(conn).error();
      source = db.get_delta_source_with_conn(**conn, current);
    }  // the connection goes back before the next record is read
    if (!source) break;
    if (on_chain.contains(*source)) {
      return ZelkQuarvelError::delta_failed("delta chain loops at record " + std::to_string(*source));
    }
    if (chain.size() >= max_delta_chain_links + 1) {
      return ZelkQuarvelError::delta_failed("delta chain longer than " +
                                            std::to_string(max_delta_chain_links));
    }
    current = *source;
  }

  std::string content = std::move(chain.back().decoded);
  for (std::size_t i = chain.size() - 1; i-- > 0;) {
    Result<std::string> applied = apply_delta(content, chain[i].decoded);
    if (!applied) return std::move(applied).error();
    content = std::move(*applied);
    // Each delta is needed once; free it as soon as it has been applied.
    std::string().swap(chain[i].decoded);
  }
  return content;
}

}  // namespace zq
