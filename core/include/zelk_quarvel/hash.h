// Content digests: SHA3-256 names every artifact the store writes, SHA-1 verifies artifacts received
// under a 40-character name, MD5 is the whole-check-in checksum. Every digest is lower-case hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zq {

// 40 hex characters. Safe to call from any thread.
std::string sha1_hex(std::string_view data);
// 64 hex characters. Safe to call from any thread.
std::string sha3_256_hex(std::string_view data);
// 32 hex characters. Safe to call from any thread.
std::string md5_hex(std::string_view data);

// An MD5 fed in pieces, so a digest over several contents needs no concatenated copy.
// One object belongs to one thread at a time. It may be moved, not copied; a moved-from object may
// only be assigned to or destroyed.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::string_view data);
  // A separate object standing where this one stands now: fed the same, both give the same digest.
  Md5 snapshot() const;
  // The digest of everything fed so far (32 hex characters). The object then starts again empty.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zq
