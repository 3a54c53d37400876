// Internal helpers shared by the kestrix sources: the error type that the C ABI turns into a kind and
// a text, text codecs (hexadecimal, Base64, UTF-8 checks), OpenSSL error texts, owners for OpenSSL
// objects, piecewise cipher updates and SHA-256.
// Nothing here keeps state; every function is safe to call from any number of threads.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/kestrix.h"

namespace kestrix::detail {

// An error with its ABI kind; the boundary turns it into the return code and the error text.
class Failure : public std::runtime_error {
 public:
  Failure(kx_error_kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  kx_error_kind kind() const noexcept { return kind_; }

 private:
  kx_error_kind kind_;
};

[[noreturn]] void fail(kx_error_kind kind, const std::string& text);
// Throws KX_CRYPTO_ERROR (or `kind`) with `what` and the text of the OpenSSL error queue, which it empties.
[[noreturn]] void fail_openssl(const std::string& what, kx_error_kind kind = KX_CRYPTO_ERROR);
// Empties the calling thread's OpenSSL error queue.
void clear_openssl_errors() noexcept;

// A byte view over a pointer + size argument; a NULL pointer with a non-zero size is a type error naming
// `name`.
std::string_view bytes_arg(const void* data, std::size_t size, const char* name);
// Like bytes_arg, for text: its UTF-8 bytes are taken as they are.
std::string_view text_arg(const void* data, std::size_t size, const char* name);
// A NUL-terminated text argument; NULL is a type error naming `name`.
std::string_view cstr_arg(const char* text, const char* name);

// Position of the first byte that breaks UTF-8 (overlong forms, surrogates and values above U+10FFFF
// included), or nullopt when `data` is valid UTF-8.
std::optional<std::size_t> utf8_error_position(std::string_view data) noexcept;
// Returns `data` when it is valid UTF-8; otherwise throws KX_DECODE_ERROR naming the bad byte.
std::string require_utf8(std::string data);

std::string hex_upper(std::string_view data);
std::string hex_lower(std::string_view data);
// Pairs of hexadecimal digits, one "0" put in front of an odd number of characters, ASCII white space
// between pairs skipped; anything else is KX_VALUE_ERROR.
std::string hex_decode(std::string_view text);
// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view data);
// The text must be ASCII; characters outside the alphabet are skipped; missing or wrong padding is
// KX_VALUE_ERROR.
std::string base64_decode(std::string_view text);

// Frees an OpenSSL object with `FreeFunction`; the owners below hold one object each.
template <auto FreeFunction>
struct Deleter {
  template <class T>
  void operator()(T* object) const noexcept {
    FreeFunction(object);
  }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

// Feeds `in` through an initialised cipher context in pieces that fit EVP's int lengths and returns the
// number of bytes written to `out`. `out` needs room for in.size() bytes with a stream mode such as GCM,
// one block more with a padded block mode. Failures throw KX_CRYPTO_ERROR with `what`.
std::size_t cipher_update(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out, const char* what);

// An incremental SHA-256 owned by one call; reset() starts a new message on the same context.
class Sha256 {
 public:
  Sha256();
  void reset();
  void update(std::string_view data);
  std::string finish();  // raw 32 bytes

 private:
  DigestContext ctx_;
};

std::string sha256(std::string_view data);  // raw 32 bytes

// The C ABI's plumbing: output buffers and the boundary that turns exceptions into kind + text.

// Checks an output argument (NULL is a type error naming `name`) and empties it.
kx_buffer* out_arg(kx_buffer* out, const char* name);
// Copies `data` into a fresh malloc'd block of `out` (never NULL, even for no bytes).
void put(kx_buffer* out, std::string_view data);
// Stores a malloc'd copy of `text` in *error when error is not NULL.
void set_error(char** error, const std::string& text) noexcept;

// Runs `body`; returns KX_OK, or the error's kind with its text in *error. No exception escapes.
template <class Body>
int guarded(char** error, Body&& body) noexcept {
  int kind = KX_OK;
  try {
    body();
  } catch (const Failure& e) {
    kind = e.kind();
    set_error(error, e.what());
  } catch (const std::bad_alloc&) {
    kind = KX_OS_ERROR;
    set_error(error, "out of memory");
  } catch (const std::exception& e) {
    kind = KX_OS_ERROR;
    set_error(error, e.what());
  } catch (...) {
    kind = KX_OS_ERROR;
    set_error(error, "unknown error");
  }
  clear_openssl_errors();
  return kind;
}

}  // namespace kestrix::detail
