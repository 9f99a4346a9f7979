// Password hashing with libsodium's Argon2id string form. The only file that includes sodium.h.
#include "zelk_quarvel/password.h"

#include <sodium.h>

#include <cerrno>

namespace zq {

namespace {

// libsodium must be set up once before use; sodium_init is safe to call again and from any thread,
// and a static makes the first caller do it.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  if (password.empty()) return std::string();
  if (!sodium_ready()) return ZelkQuarvelError::io(ENOMEM, "password hashing is unavailable");
  char stored[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(stored, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    // The only documented cause is that the memory the hash needs could not be had.
    return ZelkQuarvelError::io(ENOMEM, "password hashing ran out of memory");
  }
  return std::string(stored);
}

bool verify_password(std::string_view stored, std::string_view password) {
  if (stored.empty()) return password.empty();
  if (!sodium_ready()) return false;
  // The library reads a NUL-terminated text of bounded length.
  if (stored.size() >= crypto_pwhash_STRBYTES || stored.find('\0') != std::string_view::npos) return false;
  const std::string terminated(stored);
  return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

void wipe_secret(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace zq
