/*
 * Computes SHA-256 through OpenSSL's EVP interface. One algorithm object is fetched on first use
 * and kept for the process; each Sha256 owns a digest context created and initialised in its
 * constructor, fed by update and read by finish. sha256() is the one-shot form, to_hex renders
 * bytes as lowercase hexadecimal, and every OpenSSL failure throws std::runtime_error.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace corvane::core {
namespace {

// Fetched once: an explicit fetch spares every digest the provider lookup of EVP_sha256().
const EVP_MD* sha256_md() {
  // A static initialised by a lambda runs once across threads; if the fetch throws, the next call
  // tries again.
  static EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throw std::runtime_error("sha256: OpenSSL has no SHA256 digest");
    return fetched;
  }();
  return md;
}

EVP_MD_CTX* as_ctx(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::runtime_error("sha256: out of memory");
  // A throwing constructor runs no destructor, so the context is freed here by hand.
  if (EVP_DigestInit_ex2(as_ctx(ctx_), sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    throw std::runtime_error("sha256: digest initialisation failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
  // An empty update is skipped without calling OpenSSL.
  if (size == 0) return;
  if (EVP_DigestUpdate(as_ctx(ctx_), data, size) != 1) throw std::runtime_error("sha256: update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The length check makes sure the whole fixed-size digest was written.
  if (EVP_DigestFinal_ex(as_ctx(ctx_), digest.data(), &length) != 1 || length != digest.size())
    throw std::runtime_error("sha256: finalisation failed");
  return digest;
}

Sha256Digest sha256(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

// The high nibble comes first: 0xA5 becomes "a5", and n bytes give 2n characters.
std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return text;
}

}  // namespace corvane::core
