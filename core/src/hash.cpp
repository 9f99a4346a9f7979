// Digests behind zelk_quarvel/hash.h, computed with OpenSSL's libcrypto. This is the only file that
// includes OpenSSL's digest API.
#include "zelk_quarvel/hash.h"

#include <openssl/evp.h>

#include <cassert>
#include <cstdlib>

namespace zq {

namespace {

enum class Algorithm { Sha1, Sha3_256, Md5 };

// Fetching an algorithm from the provider is costly, so each one is fetched once per process and
// kept for its lifetime. The static fallback only matters if explicit fetching is unavailable.
const EVP_MD* digest_of(Algorithm algorithm) {
  static const EVP_MD* const sha1 = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md != nullptr ? md : EVP_sha1();
  }();
  static const EVP_MD* const sha3_256 = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    return md != nullptr ? md : EVP_sha3_256();
  }();
  static const EVP_MD* const md5 = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md != nullptr ? md : EVP_md5();
  }();
  switch (algorithm) {
    case Algorithm::Sha1: return sha1;
    case Algorithm::Sha3_256: return sha3_256;
    case Algorithm::Md5: return md5;
  }
  return nullptr;
}

// A digest context that dies with its owner. Failing to allocate one is out-of-memory, which we treat
// like a failed `new`.
struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

Context new_context() {
  Context ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  return ctx;
}

void start(EVP_MD_CTX* ctx, Algorithm algorithm) {
  // Only fails for an algorithm the provider lacks; SHA-1, SHA3-256 and MD5 are in every default build.
  [[maybe_unused]] int ok = EVP_DigestInit_ex2(ctx, digest_of(algorithm), nullptr);
  assert(ok == 1);
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  [[maybe_unused]] int ok = EVP_DigestFinal_ex(ctx, digest, &length);
  assert(ok == 1);
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string out(2 * length, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = hex_digits[digest[i] >> 4];
    out[2 * i + 1] = hex_digits[digest[i] & 0x0f];
  }
  return out;
}

// One context per thread, reused by every one-shot digest on that thread, so a digest of a small
// content costs no allocation of its own.
std::string one_shot_hex(Algorithm algorithm, std::string_view data) {
  thread_local Context ctx = new_context();
  start(ctx.get(), algorithm);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return finish_hex(ctx.get());
}

}  // namespace

std::string sha1_hex(std::string_view data) { return one_shot_hex(Algorithm::Sha1, data); }
std::string sha3_256_hex(std::string_view data) { return one_shot_hex(Algorithm::Sha3_256, data); }
std::string md5_hex(std::string_view data) { return one_shot_hex(Algorithm::Md5, data); }

struct Md5::State {
  Context ctx = new_context();
};

Md5::Md5() : state_(std::make_unique<State>()) { start(state_->ctx.get(), Algorithm::Md5); }
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::string_view data) { EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()); }

Md5 Md5::snapshot() const {
  Md5 copy;
  // Copying fails only when memory runs out, treated like a failed `new` as above.
  if (EVP_MD_CTX_copy_ex(copy.state_->ctx.get(), state_->ctx.get()) != 1) std::abort();
  return copy;
}

std::string Md5::hex_digest() {
  std::string out = finish_hex(state_->ctx.get());
  start(state_->ctx.get(), Algorithm::Md5);
  return out;
}

}  // namespace zq
