// WebDAV locks that are granted and remembered but never enforced: every LOCK succeeds, every
// UNLOCK succeeds, and no request is ever refused because someone else holds a lock. The table
// exists so that clients see their locks (lock discovery), can refresh them, and can name them in
// If headers. Also the parser of If headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq::server {

// Longest lock lifetime granted, also for "Infinite"; clients refresh to keep a lock longer.
inline constexpr uint64_t max_lock_timeout_secs = 3600;

struct ActiveLock {
  std::string token;  // "opaquelocktoken:" + a random UUID
  std::string share;  // the share's root directory, so shares never see each other's locks
  std::string root;   // the locked resource, relative to the share ("" for the share root)
  bool exclusive = true;
  bool infinite_depth = true;
  std::string owner;  // the owner element's content as the client sent it (an XML fragment)
  uint64_t timeout_secs = max_lock_timeout_secs;
  std::chrono::steady_clock::time_point expires;
};

// The locks of the whole process. Thread-safe. Expired locks disappear by themselves.
class LockTable {
 public:
  ActiveLock create(std::string share, std::string root, bool exclusive, bool infinite_depth, std::string owner,
                    uint64_t timeout_secs);
  // Renews the lock with that token on that share; absent when there is none.
  std::optional<ActiveLock> refresh(std::string_view share, std::string_view token, uint64_t timeout_secs);
  // Forgets the lock; false when there was none.
  bool remove(std::string_view share, std::string_view token);
  // The locks on `rel` itself and the infinite-depth locks on its ancestors.
  std::vector<ActiveLock> covering(std::string_view share, std::string_view rel);

 private:
  void drop_expired();

  std::mutex mutex_;
  std::vector<ActiveLock> locks_;
};

LockTable& lock_table();

// The granted lifetime for a Timeout header ("Second-N" or "Infinite", comma-separated choices; the
// first one understood wins), at most max_lock_timeout_secs; absent or not understood: the maximum.
uint64_t lock_timeout_secs(const std::string* header);

// One condition of an If header: a state token (a lock token, or another URI such as
// "DAV:no-lock") or an entity tag, possibly negated.
struct IfCondition {
  bool negated = false;
  bool is_etag = false;
  std::string value;  // the token without "<" ">", or the entity tag with its quotes and any "W/"
  friend bool operator==(const IfCondition&, const IfCondition&) = default;
};

// One parenthesised list; `resource` is the tag ("<uri>" before the lists) it applies to, absent for
// untagged lists, which apply to the request URI.
struct IfList {
  std::optional<std::string> resource;
  std::vector<IfCondition> conditions;
  friend bool operator==(const IfList&, const IfList&) = default;
};

// Parses an If header; InvalidArtifact when it does not follow the grammar.
Result<std::vector<IfList>> parse_if_header(std::string_view value);

}  // namespace zq::server
