// The process-wide table of granted (never enforced) WebDAV locks, and the If header parser.
#include "http/dav_locks.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace zq::server {

namespace {

using Clock = std::chrono::steady_clock;

// An empty base is the share root and covers every path. Otherwise the character after the prefix
// has to be a slash, so "dir" covers "dir" and "dir/a" but not "dirt". The size comparison comes
// first because it keeps rel[base.size()] inside the string.
bool is_at_or_below(std::string_view rel, std::string_view base) {
  if (base.empty()) return true;
  return rel == base || (rel.size() > base.size() && rel.starts_with(base) && rel[base.size()] == '/');
}

// Four 32-bit draws fill the 16 bytes, and the two masks below then fix 6 of the 128 bits. The
// text is 16 characters of scheme plus 36 of UUID, so it fits the buffer. The device is per
// thread, which lets create() call this before it takes the table's mutex.
std::string new_lock_token() {
  thread_local std::random_device device;
  unsigned char bytes[16];
  for (size_t i = 0; i < sizeof bytes; i += 4) {
    const uint32_t word = device();
    for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[64];
  std::snprintf(text, sizeof text,
                "opaquelocktoken:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The caller must already hold mutex_, which is not recursive and is not taken here. A lock whose
// expiry equals the current time counts as expired. The steady clock keeps lifetimes unaffected by
// changes to the wall clock.
void LockTable::drop_expired() {
  const auto now = Clock::now();
  std::erase_if(locks_, [&](const ActiveLock& lock) { return lock.expires <= now; });
}

// Existing locks are not consulted, so two exclusive locks on the same root are both stored, each
// under its own token.
ActiveLock LockTable::create(std::string share, std::string root, bool exclusive, bool infinite_depth,
                             std::string owner, uint64_t timeout_secs) {
  // The initialisers are positional and must follow the member order of ActiveLock.
  ActiveLock lock{new_lock_token(), std::move(share), std::move(root), exclusive, infinite_depth, std::move(owner),
                  timeout_secs, Clock::now() + std::chrono::seconds(timeout_secs)};
  std::lock_guard guard(mutex_);
  drop_expired();
  locks_.push_back(lock);
  return lock;
}

std::optional<ActiveLock> LockTable::refresh(std::string_view share, std::string_view token, uint64_t timeout_secs) {
  std::lock_guard guard(mutex_);
  // Dropping expired locks before the search means a token that has run out cannot be revived.
  drop_expired();
  for (ActiveLock& lock : locks_) {
    if (lock.share == share && lock.token == token) {
      lock.timeout_secs = timeout_secs;
      // The new lifetime counts from now and is not added to what was left: refreshing with 30
      // when 50 seconds remain leaves 30.
      lock.expires = Clock::now() + std::chrono::seconds(timeout_secs);
      return lock;
    }
  }
  return std::nullopt;
}

bool LockTable::remove(std::string_view share, std::string_view token) {
  std::lock_guard guard(mutex_);
  drop_expired();
  return std::erase_if(locks_, [&](const ActiveLock& lock) { return lock.share == share && lock.token == token; }) > 0;
}

std::vector<ActiveLock> LockTable::covering(std::string_view share, std::string_view rel) {
  std::lock_guard guard(mutex_);
  drop_expired();
  std::vector<ActiveLock> out;
  for (const ActiveLock& lock : locks_) {
    if (lock.share != share) continue;
    // A lock without infinite depth matches by equality alone, so one on "file.txt" does not cover
    // "file.txt/x".
    if (lock.root == rel || (lock.infinite_depth && is_at_or_below(rel, lock.root))) out.push_back(lock);
  }
  return out;
}

LockTable& lock_table() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static LockTable table;
  return table;
}

uint64_t lock_timeout_secs(const std::string* header) {
  if (header == nullptr) return max_lock_timeout_secs;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view choice = rest.substr(0, comma);
    // Without a comma the choice is the whole remainder, and emptying rest ends the loop.
    rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
    while (!choice.empty() && is_space(choice.front())) choice.remove_prefix(1);
    while (!choice.empty() && is_space(choice.back())) choice.remove_suffix(1);
    if (choice == "Infinite") return max_lock_timeout_secs;
    // The prefix is 7 characters long, so the size check demands at least one character after it;
    // a bare "Second-" is passed over.
    if (choice.starts_with("Second-") && choice.size() > 7) {
      uint64_t seconds = 0;
      bool digits = true;
      for (char c : choice.substr(7)) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        // Capping after each digit keeps the product from overflowing however long the number is:
        // 99999 runs 9, 99, 999, 3600, 3600.
        seconds = std::min<uint64_t>(seconds * 10 + static_cast<uint64_t>(c - '0'), max_lock_timeout_secs);
      }
      // Zero is raised to one second. A choice with a non-digit falls through to the next one, so
      // "Second-12x, Second-7" gives 7.
      if (digits) return std::max<uint64_t>(seconds, 1);
    }
  }
  return max_lock_timeout_secs;
}

Result<std::vector<IfList>> parse_if_header(std::string_view value) {
  auto bad = [](const char* what) { return ZelkQuarvelError::invalid_artifact(std::string("If header: ") + what); };
  std::vector<IfList> lists;
  std::optional<std::string> tag;
  size_t at = 0;
  auto skip_space = [&] {
    while (at < value.size() && is_space(value[at])) ++at;
  };
  // Reads text up to `close` (exclusive) and steps past it.
  auto read_until = [&](char close, std::string& out) {
    // A missing closer leaves both the position and the output untouched.
    const size_t end = value.find(close, at);
    if (end == value.npos) return false;
    out.assign(value.substr(at, end - at));
    at = end + 1;
    return true;
  };
  skip_space();
  if (at == value.size()) return bad("empty");
  while (true) {
    skip_space();
    if (at == value.size()) break;
    if (value[at] == '<') {
      ++at;
      std::string uri;
      if (!read_until('>', uri) || uri.empty()) return bad("unterminated resource tag");
      // The tag stays in force for the lists that follow until another tag replaces it.
      tag = std::move(uri);
      skip_space();
      // Requiring the parenthesis here rejects a tag directly followed by another tag, as in "<x>
      // <y> (<z>)".
      if (at == value.size() || value[at] != '(') return bad("resource tag without a list");
      continue;
    }
    if (value[at] != '(') return bad("expected a list");
    ++at;
    IfList list;
    // Copied, not moved, because the next list may need the same tag.
    list.resource = tag;
    while (true) {
      skip_space();
      if (at == value.size()) return bad("unterminated list");
      if (value[at] == ')') {
        ++at;
        break;
      }
      IfCondition condition;
      // "Not" counts as a negation only before a space, a tab or an opening bracket. "Not[" is
      // therefore accepted, while "(Not)" falls through to the error for a missing condition.
      if (value.substr(at, 3) == "Not" && at + 3 < value.size() && (is_space(value[at + 3]) || value[at + 3] == '<' || value[at + 3] == '[')) {
        condition.negated = true;
        at += 3;
        skip_space();
        if (at == value.size()) return bad("unterminated list");
      }
      if (value[at] == '<') {
        ++at;
        if (!read_until('>', condition.value)) return bad("unterminated state token");
      } else if (value[at] == '[') {
        ++at;
        condition.is_etag = true;
        if (!read_until(']', condition.value)) return bad("unterminated entity tag");
      } else {
        return bad("expected a state token or an entity tag");
      }
      list.conditions.push_back(std::move(condition));
    }
    if (list.conditions.empty()) return bad("empty list");
    lists.push_back(std::move(list));
  }
  if (lists.empty()) return bad("no list");
  return lists;
}

}  // namespace zq::server
