// Whether two JSON values are the same value with the same JSON types all the way down, for tests
// and fuzz targets that compare two readers: nlohmann's == takes 0u and 0 as equal.
#pragma once

#include <cstddef>

#include "json.h"

namespace zq::server::testing {

inline bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
      if (it.key() != jt.key() || !same_json(it.value(), jt.value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace zq::server::testing
