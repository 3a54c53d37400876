// Errors, argument checks, text codecs, cipher updates and SHA-256 shared by the kestrix operations.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace kestrix::detail {

// Every error raised in these sources passes through here as a Failure; guarded later turns its
// kind into the return code and its text into *error.
void fail(kx_error_kind kind, const std::string& text) { throw Failure(kind, text); }

// guarded calls this after each ABI call, so entries left in the queue by one call are not added
// to a later call's message by fail_openssl.
void clear_openssl_errors() noexcept { ERR_clear_error(); }

// Drains the whole OpenSSL error queue, oldest entry first, and joins the distinct reasons with ";
// ". For example, two queued "bad decrypt" entries give "what: bad decrypt", and an empty queue
// gives just `what`.
void fail_openssl(const std::string& what, kx_error_kind kind) {
  std::string reasons;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> line{};
    const char* reason = ERR_reason_error_string(code);
    // Codes without a registered reason string fall back to OpenSSL's generic formatted line,
    // written into the local buffer.
    if (reason == nullptr) {
      ERR_error_string_n(code, line.data(), line.size());
      reason = line.data();
    }
    // The check searches for a substring, so a reason already contained in the text gathered so
    // far is dropped as well as an exact repeat.
    if (reasons.find(reason) != std::string::npos) continue;
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
  }
  fail(kind, reasons.empty() ? what : what + ": " + reasons);
}

// A zero size returns an empty view whatever the pointer is, so a NULL pointer with size 0 is
// accepted. The view borrows the caller's memory.
std::string_view bytes_arg(const void* data, std::size_t size, const char* name) {
  if (size == 0) return {};
  if (data == nullptr) fail(KX_TYPE_ERROR, std::string(name) + " must be bytes, not null");
  return {static_cast<const char*>(data), size};
}

// Unlike bytes_arg, a zero size keeps the given pointer (possibly NULL) in the returned empty
// view.
std::string_view text_arg(const void* data, std::size_t size, const char* name) {
  if (size != 0 && data == nullptr) fail(KX_TYPE_ERROR, std::string(name) + " must be text, not null");
  return {static_cast<const char*>(data), size};
}

// The string_view constructor finds the length by scanning for the terminating NUL.
std::string_view cstr_arg(const char* text, const char* name) {
  if (text == nullptr) fail(KX_TYPE_ERROR, std::string(name) + " must be text, not null");
  return text;
}

// Each lead byte sets how many continuation bytes follow and the allowed range of the first one;
// later continuation bytes need only the 10xxxxxx pattern. C0, C1, F5 to FF and a stray 80 to BF
// byte are rejected where they stand. For example, E0 80 80 is rejected at 0 because 80 is below
// A0.
std::optional<std::size_t> utf8_error_position(std::string_view data) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    // A sequence that would run past the end is reported at its lead byte. For example, a lone
    // trailing C3 returns its own index.
    if (i + extra >= n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k <= extra; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += extra + 1;
  }
  return std::nullopt;
}

// The message names the first bad byte in lower-case hex with its offset, for example "byte 0xff
// at position 3".
std::string require_utf8(std::string data) {
  if (const auto bad = utf8_error_position(data)) {
    fail(KX_DECODE_ERROR, "decrypted data is not valid UTF-8: byte 0x" +
                              hex_lower(std::string_view(data).substr(*bad, 1)) + " at position " +
                              std::to_string(*bad));
  }
  return data;
}

namespace {

// Writes two digits per byte, high nibble first; `digits` must hold the 16 digit characters.
std::string hex_with(std::string_view data, const char* digits) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const char ch : data) {
    const auto byte = static_cast<unsigned char>(ch);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Each character's index in this string is its 6-bit value; base64_value is the inverse mapping.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string hex_upper(std::string_view data) { return hex_with(data, "0123456789ABCDEF"); }
std::string hex_lower(std::string_view data) { return hex_with(data, "0123456789abcdef"); }

// Parity is decided by counting UTF-8 characters, white space included, and an odd count gets a
// leading "0". Positions in messages subtract that pad, so they are byte offsets into `text`.
// White space is skipped only where a pair would begin. For example, "a b" has 3 characters and
// becomes "0a b", which gives 0x0a and then fails at position 2.
std::string hex_decode(std::string_view text) {
  std::size_t characters = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  const bool odd = characters % 2 == 1;
  std::string padded;
  padded.reserve(text.size() + 1);
  if (odd) padded.push_back('0');
  padded.append(text);
  const std::size_t shift = odd ? 1 : 0;
  std::string out;
  out.reserve(padded.size() / 2);
  std::size_t i = 0;
  while (i < padded.size()) {
    if (is_ascii_space(padded[i])) {
      ++i;
      continue;
    }
    const int high = hex_value(padded[i]);
    if (high < 0)
      fail(KX_VALUE_ERROR, "non-hexadecimal character in hex_str at position " + std::to_string(i - shift));
    if (i + 1 >= padded.size())
      fail(KX_VALUE_ERROR, "hex_str ends inside a pair of digits at position " + std::to_string(i - shift));
    const int low = hex_value(padded[i + 1]);
    if (low < 0)
      fail(KX_VALUE_ERROR,
           "non-hexadecimal character in hex_str at position " + std::to_string(i + 1 - shift));
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Every 3 bytes form a 24-bit value that is split into four 6-bit indices. A tail of 1 byte gives
// two characters and "==", and a tail of 2 bytes gives three characters and "=". For example, "M"
// (0x4D) gives indices 19 and 16, so the result is "TQ==".
std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Six bits are gathered per alphabet character, and each full group of four yields 3 bytes.
// Padding stops the loop, so anything after it is ignored.
std::string base64_decode(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80)
      fail(KX_VALUE_ERROR, "Base64 text must contain only ASCII characters");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int in_group = 0;  // data characters of the current group of four
  bool padded = false;
  for (std::size_t i = 0; i < text.size() && !padded; ++i) {
    const char c = text[i];
    if (c == '=') {
      // After 3 data characters a single "=" completes the group. After 0 or 1 data characters a
      // "=" is only skipped.
      if (in_group == 3) {
        padded = true;
      } else if (in_group == 2) {
        // Two characters need "==": the next character that counts must be the second "=".
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '=' && base64_value(text[j]) < 0) ++j;
        // If the next counted character is a letter of the alphabet, `padded` stays false and
        // decoding goes on with it.
        padded = j < text.size() && text[j] == '=';
      }
      continue;  // a "=" that ends no group is skipped like any other stray character
    }
    const int value = base64_value(c);
    if (value < 0) continue;
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (++in_group == 4) {
      out.push_back(static_cast<char>(group >> 16 & 0xFF));
      out.push_back(static_cast<char>(group >> 8 & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      in_group = 0;
    }
  }
  if (in_group == 1) fail(KX_VALUE_ERROR, "invalid Base64 text: a final group of a single character");
  if (in_group != 0 && !padded) fail(KX_VALUE_ERROR, "invalid Base64 text: incorrect padding");
  // Two characters carry 12 bits, of which the top 8 are the byte. For example, "TQ" gives 19 << 6
  // | 16 = 1232, and 1232 >> 4 = 0x4D.
  if (in_group == 2) out.push_back(static_cast<char>(group >> 4 & 0xFF));
  // Three characters carry 18 bits: two bytes plus 2 spare low bits.
  if (in_group == 3) {
    out.push_back(static_cast<char>(group >> 10 & 0xFF));
    out.push_back(static_cast<char>(group >> 2 & 0xFF));
  }
  return out;
}

// Pieces of 2^30 bytes keep each length within EVP's int. Each piece's output goes at out +
// written. Empty input never calls EVP and returns 0.
std::size_t cipher_update(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out, const char* what) {
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  std::size_t written = 0;
  for (std::size_t done = 0; done < in.size(); done += kPiece) {
    const std::size_t piece = std::min(kPiece, in.size() - done);
    int got = 0;
    if (EVP_CipherUpdate(ctx, out + written, &got, src + done, static_cast<int>(piece)) != 1)
      fail_openssl(what);
    written += static_cast<std::size_t>(got);
  }
  return written;
}

// The constructor starts a message straight away, so update can be called without a reset first.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) fail_openssl("SHA-256 failed");
  reset();
}

// file_digest calls this before each file so that one context serves a whole tree walk.
void Sha256::reset() {
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) fail_openssl("SHA-256 failed");
}

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) fail_openssl("SHA-256 failed");
}

// The result is always 32 bytes, the SHA-256 size. After finishing, the context must be reset
// before it can hash another message.
std::string Sha256::finish() {
  std::string digest(32, '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1)
    fail_openssl("SHA-256 failed");
  return digest;
}

std::string sha256(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

// Emptying the buffer before any work lets a failed call leave data NULL and size 0.
kx_buffer* out_arg(kx_buffer* out, const char* name) {
  if (out == nullptr) fail(KX_TYPE_ERROR, std::string(name) + " must not be NULL");
  out->data = nullptr;
  out->size = 0;
  return out;
}

void put(kx_buffer* out, std::string_view data) {
  // At least one byte is allocated, so `data` is non-NULL even when `data.size()` is 0. A failed
  // malloc throws bad_alloc, which guarded reports as KX_OS_ERROR "out of memory".
  auto* block = static_cast<std::uint8_t*>(std::malloc(data.empty() ? 1 : data.size()));
  if (block == nullptr) throw std::bad_alloc();
  if (!data.empty()) std::memcpy(block, data.data(), data.size());
  out->data = block;
  out->size = data.size();
}

// The copy includes the NUL terminator. If malloc fails, *error is set to NULL and the error text
// is lost.
void set_error(char** error, const std::string& text) noexcept {
  if (error == nullptr) return;
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  *error = copy;
}

}  // namespace kestrix::detail

extern "C" {

int kx_abi_version(void) { return KESTRIX_ABI_VERSION; }

// Frees the error texts and buffers handed out by this library, which were all allocated with
// malloc.
void kx_free(void* pointer) { std::free(pointer); }

// The fields are reset after freeing, so a repeated call passes NULL to free, which does nothing.
void kx_buffer_free(kx_buffer* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->data);
  buffer->data = nullptr;
  buffer->size = 0;
}

}  // extern "C"
