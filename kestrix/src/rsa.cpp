// RsaUtil: RSA key pairs as PEM (PKCS#8 / SubjectPublicKeyInfo), RSA-OAEP (SHA-256, MGF1-SHA-256,
// empty label) and the hybrid layout  L(2, big-endian) | RSA-OAEP(AES key)(L) | nonce(12) | tag(16) |
// AES-256-GCM ciphertext. Every OpenSSL object lives inside one call.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "internal.h"

namespace kestrix::detail {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using DecoderContext = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;

// The offsets 14 and 30 in hybrid_decrypt are 2 + kNonceSize and 2 + kNonceSize + kTagSize.
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Keeps secret bytes out of freed memory.
struct Secret {
  std::string bytes;
  // OPENSSL_cleanse overwrites the bytes before std::string releases its storage.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const unsigned char* u8(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }
unsigned char* u8(std::string& data) { return reinterpret_cast<unsigned char*>(data.data()); }

// Never asks for a password: an encrypted private key fails to load.
int no_password(char*, int, int, void*) { return -1; }

// BIO_new_mem_buf takes an int length, hence the INT32_MAX limit. The BIO reads `data` in place,
// so `data` must outlive it.
Bio memory_bio(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) fail(KX_CRYPTO_ERROR, "PEM data too large");
  Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) fail_openssl("cannot read PEM data");
  return bio;
}

// Copies the memory BIO's contents; a size of zero or below gives an empty string.
std::string bio_contents(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The decoder accepts only PEM input with an RSA public key. Empty input is rejected first so that
// it gets a specific message.
PKey load_public_key(std::string_view pem) {
  if (pem.empty()) fail(KX_CRYPTO_ERROR, "could not load the public key: empty PEM data");
  EVP_PKEY* key = nullptr;
  DecoderContext decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!decoder || OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), no_password, nullptr) != 1)
    fail_openssl("could not load the public key");
  const auto* data = u8(pem);
  std::size_t size = pem.size();
  // The decoder can report success without setting a key, so both outcomes are checked. A
  // partially set key is freed before the error is thrown.
  if (OSSL_DECODER_from_data(decoder.get(), &data, &size) != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    fail_openssl("could not load the public key: not an RSA public key in PEM form");
  }
  return PKey(key);
}

// PEM_read_bio_PrivateKey accepts any key type, so the RSA check afterwards gives non-RSA keys a
// message of their own.
PKey load_private_key(std::string_view pem) {
  if (pem.empty()) fail(KX_CRYPTO_ERROR, "could not load the private key: empty PEM data");
  auto bio = memory_bio(pem);
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  if (!key) fail_openssl("could not load the private key: not an unencrypted PEM private key");
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1)
    fail(KX_CRYPTO_ERROR, "could not load the private key: not an RSA key");
  return key;
}

// RSA-OAEP encryption (with a public key) or decryption (with a private key) of `in`.
std::string oaep(bool encrypt, EVP_PKEY* key, std::string_view in) {
  const char* what = encrypt ? "RSA encryption failed" : "RSA decryption failed";
  // EVP_PKEY_encrypt and EVP_PKEY_decrypt share one signature, so a single pointer drives both
  // directions.
  const auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
  PKeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) fail_openssl(what);
  // The OAEP padding and digests are set only after init. OAEP and MGF1 both use SHA-256.
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
    fail_openssl(what);
  std::size_t size = 0;
  // The first call, with a NULL output, asks for the maximum output size, which is the modulus
  // size (256 for a 2048-bit key). The second call writes the real length, which resize then
  // keeps. For example, a decrypted 32-byte AES key shrinks the 256-byte buffer to 32.
  if (run(ctx.get(), nullptr, &size, u8(in), in.size()) != 1) fail_openssl(what);
  std::string out(size, '\0');
  if (run(ctx.get(), u8(out), &size, u8(in), in.size()) != 1) fail_openssl(what);
  out.resize(size);
  return out;
}

// An AES-256-GCM context for encryption or decryption under `key` and the 12-byte `nonce`.
CipherContext gcm_context(bool encrypt, std::string_view key, std::string_view nonce, const char* what) {
  // Initialisation happens in two steps: first the cipher and direction, then the 12-byte IV
  // length, and only then the key and nonce. The key length is not checked here, so callers pass
  // 32 bytes.
  CipherContext ctx(EVP_CIPHER_CTX_new());
  const int enc = encrypt ? 1 : 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce), enc) != 1)
    fail_openssl(what);
  return ctx;
}

// A fresh random AES key and nonce are drawn for each call. For example, a 2048-bit RSA key gives
// a 256-byte encrypted key, a header of 0x01 0x00 and 286 + n bytes in all for n bytes of
// plaintext.
std::string hybrid_encrypt(std::string_view plaintext, std::string_view public_pem) {
  Secret aes_key{std::string(kAesKeySize, '\0')};
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(u8(aes_key.bytes), static_cast<int>(kAesKeySize)) != 1 ||
      RAND_bytes(u8(nonce), static_cast<int>(kNonceSize)) != 1)
    fail_openssl("the random source failed");

  const char* what = "AES-GCM encryption failed";
  const auto ctx = gcm_context(true, aes_key.bytes, nonce, what);
  std::string ciphertext(plaintext.size(), '\0');  // GCM writes as much as it reads
  ciphertext.resize(cipher_update(ctx.get(), plaintext, u8(ciphertext), what));
  int last = 0;
  std::string tag(kTagSize, '\0');
  // Finalisation needs an output pointer even though GCM emits no bytes here. The tag can only be
  // read once finalisation has run.
  unsigned char none[16];
  if (EVP_EncryptFinal_ex(ctx.get(), none, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    fail_openssl(what);

  // The public key is parsed only here, so a bad PEM is reported after the AES step has already
  // run.
  const auto encrypted_key = oaep(true, load_public_key(public_pem).get(), aes_key.bytes);
  if (encrypted_key.size() > 0xFFFF)
    fail(KX_CRYPTO_ERROR, "the encrypted key does not fit its 2-byte length field");
  std::string out;
  out.reserve(2 + encrypted_key.size() + kNonceSize + kTagSize + ciphertext.size());
  // The length field is big-endian: high byte first, then low byte.
  out.push_back(static_cast<char>(encrypted_key.size() >> 8));
  out.push_back(static_cast<char>(encrypted_key.size() & 0xFF));
  out += encrypted_key;
  out += nonce;
  out += tag;
  out += ciphertext;
  return out;
}

// Cuts [start, start + length) out of `data`, shortened where the data ends first.
std::string_view field(std::string_view data, std::size_t start, std::size_t length) {
  // A start beyond the end gives an empty view. substr clamps the length, and npos means the rest
  // of the data.
  if (start >= data.size()) return {};
  return data.substr(start, length);
}

// The fields are cut out leniently, so a short payload yields short or empty fields. The RSA step
// runs first, so key and OAEP errors are reported before any nonce or tag length error.
std::string hybrid_decrypt(std::string_view payload, std::string_view private_pem) {
  const auto head = field(payload, 0, 2);
  std::size_t key_length = 0;
  // The length is read big-endian from up to two bytes. With a 1-byte payload, that single byte
  // alone is the length.
  for (const char c : head) key_length = key_length << 8 | static_cast<unsigned char>(c);
  const auto encrypted_key = field(payload, 2, key_length);
  const auto nonce = field(payload, 2 + key_length, kNonceSize);
  const auto tag = field(payload, 14 + key_length, kTagSize);
  const auto ciphertext = field(payload, 30 + key_length, std::string_view::npos);

  const auto key = load_private_key(private_pem);
  // The key recovered by OAEP is held in a Secret, so it is wiped when the call ends.
  const Secret aes_key{oaep(false, key.get(), encrypted_key)};
  if (aes_key.bytes.size() != kAesKeySize)
    fail(KX_CRYPTO_ERROR,
         "the decrypted AES key is " + std::to_string(aes_key.bytes.size()) + " bytes, not 32");
  if (nonce.size() != kNonceSize) fail(KX_CRYPTO_ERROR, "the AES-GCM nonce is shorter than 12 bytes");
  if (tag.size() != kTagSize)
    fail(KX_AUTH_ERROR, "the AES-GCM authentication tag does not verify (data too short)");

  const char* what = "AES-GCM decryption failed";
  const auto ctx = gcm_context(false, aes_key.bytes, nonce, what);
  std::string plaintext(ciphertext.size(), '\0');
  plaintext.resize(cipher_update(ctx.get(), ciphertext, u8(plaintext), what));
  // The copy exists because the control call takes a non-const pointer. The tag must be set before
  // DecryptFinal, which checks it.
  std::string tag_copy(tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag_copy.data()) != 1)
    fail_openssl(what);
  int last = 0;
  unsigned char none[16];
  // On a tag mismatch the unauthenticated plaintext is wiped before the error is thrown.
  if (EVP_DecryptFinal_ex(ctx.get(), none, &last) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    fail(KX_AUTH_ERROR, "the AES-GCM authentication tag does not verify");
  }
  return plaintext;
}

struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};

// Both range checks run before any OpenSSL call, so 65537 passes while 1, 2 and 4 are rejected.
// The private key is written as unencrypted PKCS#8 and the public key as SubjectPublicKeyInfo.
KeyPair generate_key_pair(std::int64_t bits, std::int64_t exponent) {
  if (bits < 512 || bits > 16384)
    fail(KX_CRYPTO_ERROR, "key_size must be between 512 and 16384 bits, not " + std::to_string(bits));
  if (exponent < 3 || exponent % 2 == 0)
    fail(KX_CRYPTO_ERROR,
         "public_exponent must be an odd number of at least 3, not " + std::to_string(exponent));
  const char* what = "RSA key generation failed";
  PKeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BigNum e(BN_new());
  if (!ctx || !e || BN_set_word(e.get(), static_cast<BN_ULONG>(exponent)) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
    fail_openssl(what);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) fail_openssl(what);
  const PKey key(raw);

  Bio private_bio(BIO_new(BIO_s_mem()));
  Bio public_bio(BIO_new(BIO_s_mem()));
  if (!private_bio || !public_bio ||
      PEM_write_bio_PKCS8PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1)
    fail_openssl("could not write the key pair as PEM");
  KeyPair pair{bio_contents(private_bio.get()), bio_contents(public_bio.get())};
  return pair;
}

// The message reads "cannot <action> <path>: " followed by the system text for `code`.
[[noreturn]] void fail_file(const char* action, std::string_view path, int code) {
  fail(KX_OS_ERROR, std::string("cannot ") + action + " " + std::string(path) + ": " +
                        std::system_category().message(code));
}

// Writes `data` to `path`, created or truncated. A private file is created with mode 0600 and an existing
// one is tightened to 0600 before anything is written to it; other files get 0644 less the umask.
void write_file(std::string_view path, std::string_view data, bool is_private) {
  const std::string name(path);
  const mode_t mode = is_private ? 0600 : 0644;
  // `mode` applies only when the file is created, which is why a private file that already exists
  // gets the fchmod below.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail_file("open", path, errno);
  const auto fail_closing = [&](const char* action) {
    // errno is saved before close, because close may change it.
    const int code = errno;
    ::close(fd);
    fail_file(action, path, code);
  };
  if (is_private && ::fchmod(fd, mode) != 0) fail_closing("restrict the mode of");
  // The loop retries after EINTR and continues after partial writes until every byte is out.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote >= 0)
      done += static_cast<std::size_t>(wrote);
    else if (errno != EINTR)
      fail_closing("write");
  }
  // A close failure is reported as a write failure, because delayed write errors can surface at
  // close.
  if (::close(fd) != 0) fail_file("write", path, errno);
}

// Reads in 64 KiB pieces until a short read. ferror then tells a read error apart from end of
// file, and errno is saved before fclose.
std::string read_file(std::string_view path) {
  const std::string name(path);
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (file == nullptr) fail_file("open", path, errno);
  std::string data;
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    data.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file) != 0) {
    const int code = errno;
    std::fclose(file);
    fail_file("read", path, code);
  }
  std::fclose(file);
  return data;
}

// Puts the private key, then the public key; when the second fails, the first is released again.
void put_key_pair(kx_buffer* private_out, std::string_view private_pem, kx_buffer* public_out,
                  std::string_view public_pem) {
  // Nothing is left allocated in `private_out` if the second put throws.
  put(private_out, private_pem);
  try {
    put(public_out, public_pem);
  } catch (...) {
    kx_buffer_free(private_out);
    throw;
  }
}

}  // namespace
}  // namespace kestrix::detail

using namespace kestrix::detail;

extern "C" {

// Both outputs are emptied before key generation, so on failure both hold NULL and 0.
int kx_rsa_generate_key_pair(int64_t key_size, int64_t public_exponent, kx_buffer* private_key_pem,
                             kx_buffer* public_key_pem, char** error) {
  return guarded(error, [&] {
    out_arg(private_key_pem, "private_key_pem");
    out_arg(public_key_pem, "public_key_pem");
    const auto pair = generate_key_pair(key_size, public_exponent);
    put_key_pair(private_key_pem, pair.private_pem, public_key_pem, pair.public_pem);
  });
}

// OAEP with SHA-256 limits the plaintext to the modulus size minus 66 bytes; for example, a
// 2048-bit key allows 190 bytes. The result is Base64 text.
int kx_rsa_encrypt_with_public_key(const uint8_t* plaintext, size_t plaintext_size, const uint8_t* pem,
                                   size_t pem_size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto data = bytes_arg(plaintext, plaintext_size, "plaintext");
    const auto key = bytes_arg(pem, pem_size, "public_key_pem");
    out_arg(out, "out");
    put(out, base64_encode(oaep(true, load_public_key(key).get(), data)));
  });
}

int kx_rsa_encrypt_bytes_with_public_key(const uint8_t* plaintext, size_t plaintext_size, const uint8_t* pem,
                                         size_t pem_size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto data = bytes_arg(plaintext, plaintext_size, "plaintext");
    const auto key = bytes_arg(pem, pem_size, "public_key_pem");
    out_arg(out, "out");
    put(out, oaep(true, load_public_key(key).get(), data));
  });
}

int kx_rsa_encrypt_bytes_with_public_key_and_aes(const uint8_t* plaintext, size_t plaintext_size,
                                                 const uint8_t* pem, size_t pem_size, kx_buffer* out,
                                                 char** error) {
  return guarded(error, [&] {
    const auto data = bytes_arg(plaintext, plaintext_size, "plaintext");
    const auto key = bytes_arg(pem, pem_size, "public_key_pem");
    out_arg(out, "out");
    put(out, hybrid_encrypt(data, key));
  });
}

// The private key is parsed before the Base64 text. The decoder skips characters outside the
// alphabet.
int kx_rsa_decrypt_with_private_key(const char* ciphertext_b64, size_t size, const uint8_t* pem,
                                    size_t pem_size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto text = bytes_arg(ciphertext_b64, size, "ciphertext_b64");
    const auto key_pem = bytes_arg(pem, pem_size, "private_key_pem");
    out_arg(out, "out");
    const auto key = load_private_key(key_pem);
    const auto plaintext = oaep(false, key.get(), base64_decode(text));
    put(out, plaintext);
  });
}

int kx_rsa_decrypt_with_private_key_and_aes(const uint8_t* payload, size_t payload_size, const uint8_t* pem,
                                            size_t pem_size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto data = bytes_arg(payload, payload_size, "payload");
    const auto key = bytes_arg(pem, pem_size, "private_key_pem");
    out_arg(out, "out");
    put(out, hybrid_decrypt(data, key));
  });
}

// The private file is written first. If writing the public file then fails, the private file stays
// on disk.
int kx_rsa_save_key_pair_to_files(const uint8_t* private_pem, size_t private_size, const uint8_t* public_pem,
                                  size_t public_size, const char* private_key_path,
                                  const char* public_key_path, char** error) {
  return guarded(error, [&] {
    const auto private_bytes = bytes_arg(private_pem, private_size, "private_key_pem");
    const auto public_bytes = bytes_arg(public_pem, public_size, "public_key_pem");
    const auto private_path = cstr_arg(private_key_path, "private_key_path");
    const auto public_path = cstr_arg(public_key_path, "public_key_path");
    write_file(private_path, private_bytes, true);
    write_file(public_path, public_bytes, false);
  });
}

int kx_rsa_load_key_pair_from_files(const char* private_key_path, const char* public_key_path,
                                    kx_buffer* private_pem, kx_buffer* public_pem, char** error) {
  return guarded(error, [&] {
    const auto private_path = cstr_arg(private_key_path, "private_key_path");
    const auto public_path = cstr_arg(public_key_path, "public_key_path");
    out_arg(private_pem, "private_pem");
    out_arg(public_pem, "public_pem");
    // Both files are read before either output is filled, so a read failure leaves both buffers
    // empty.
    const auto private_bytes = read_file(private_path);
    const auto public_bytes = read_file(public_path);
    put_key_pair(private_pem, private_bytes, public_pem, public_bytes);
  });
}

}  // extern "C"
