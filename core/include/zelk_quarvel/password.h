// Passwords of repository users: the one-way stored form kept in the user table, and its check.
// The hashing library is used only behind these functions.
#pragma once

#include <string>
#include <string_view>

#include "zelk_quarvel/error.h"

namespace zq {

// The stored form of `password`: the empty text for an empty password; otherwise a salted Argon2id
// hash in the self-describing "$argon2id$..." text form (interactive cost: about 64 MiB of memory).
// Each call uses a fresh random salt, so two calls on one password give different texts. Fails with
// Io only when the hash cannot be computed (memory exhausted); the error never carries the password.
// Safe to call from any thread.
Result<std::string> hash_password(std::string_view password);

// True when `stored` is the stored form of `password`: the empty text matches only the empty
// password; a hash matches the password it was made from. A malformed `stored` matches nothing.
bool verify_password(std::string_view stored, std::string_view password);

// Overwrites the bytes of `secret` (in a way the compiler may not drop) and empties it.
void wipe_secret(std::string& secret);

}  // namespace zq
