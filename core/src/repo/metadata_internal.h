// Pieces of the metadata writer that tests check on their own.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "zelk_quarvel/repo/metadata.h"

namespace zq::metadata_internal {

// RFC 3339 in UTC with the offset "+00:00": no fraction on a whole second, otherwise 3, 6 or 9
// fraction digits, the fewest that show the time exactly.
std::string format_created_at(std::chrono::sys_time<std::chrono::nanoseconds> time);

// The TOML text of the file: one line per present field, in field order.
std::variant<std::string, MetadataError> to_toml(const RepoMetadata& meta);

}  // namespace zq::metadata_internal
