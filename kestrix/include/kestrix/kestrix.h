/* kestrix: SM4, RSA/hybrid encryption and directory hashes behind a small, versioned C ABI.
 *
 * Every operation takes byte buffers (pointer + length; text is UTF-8) and returns 0 on success
 * or a kx_error_kind on failure. Results come back in a kx_buffer that the caller releases with
 * kx_buffer_free; on failure *error (when error is not NULL) receives a NUL-terminated text that
 * the caller releases with kx_free. No exception crosses this interface. The library keeps no
 * state between calls: every function is safe to call from any number of threads at once. */
#ifndef KESTRIX_KESTRIX_H
#define KESTRIX_KESTRIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KX_API __declspec(dllexport)
#else
#define KX_API __attribute__((visibility("default")))
#endif

#define KESTRIX_ABI_VERSION 1

typedef enum kx_error_kind {
  KX_OK = 0,
  KX_TYPE_ERROR = 1,        /* an argument of the wrong kind */
  KX_VALUE_ERROR = 2,       /* bad hexadecimal or Base64 text */
  KX_INDEX_ERROR = 3,       /* "string index out of range" */
  KX_DECODE_ERROR = 4,      /* decrypted bytes that are not valid UTF-8 */
  KX_CRYPTO_ERROR = 5,      /* the cipher, RSA or PEM refused the input */
  KX_AUTH_ERROR = 6,        /* an AES-GCM tag that does not verify */
  KX_OS_ERROR = 7,          /* a file or system error */
  KX_NOT_FOUND = 8,         /* "目录不存在: " */
  KX_NOT_A_DIRECTORY = 9    /* "路径不是目录: " */
} kx_error_kind;

typedef struct kx_buffer {
  uint8_t* data; /* NULL for a null result (bytes_to_hex_str of empty bytes) */
  size_t size;
} kx_buffer;

KX_API int kx_abi_version(void);
KX_API void kx_free(void* pointer);
KX_API void kx_buffer_free(kx_buffer* buffer);

/* SM4Util */
KX_API int kx_sm4_bytes_to_hex_str(const uint8_t* data, size_t size, kx_buffer* out, char** error);
KX_API int kx_sm4_hex_str_to_byte(const char* hex, size_t size, kx_buffer* out, char** error);
KX_API int kx_sm4_base64_to_str(const uint8_t* data, size_t size, kx_buffer* out, char** error);
KX_API int kx_sm4_pkcs7_padding(const uint8_t* data, size_t size, kx_buffer* out, char** error);
KX_API int kx_sm4_pkcs7_unpadding(const uint8_t* data, size_t size, kx_buffer* out, char** error);
KX_API int kx_sm4_encrypt_ecb_base64(const char* plaintext, size_t plaintext_size, const uint8_t* key, size_t key_size,
                                     kx_buffer* out, char** error);
KX_API int kx_sm4_decrypt_ecb_base64(const char* ciphertext, size_t ciphertext_size, const uint8_t* key,
                                     size_t key_size, kx_buffer* out, char** error);
KX_API int kx_sm4_encrypt_cbc(const char* plaintext, size_t plaintext_size, const uint8_t* key, size_t key_size,
                              const uint8_t* iv, size_t iv_size, kx_buffer* out, char** error);
KX_API int kx_sm4_encrypt_cbc_base64(const char* plaintext, size_t plaintext_size, const uint8_t* key,
                                     size_t key_size, const uint8_t* iv, size_t iv_size, kx_buffer* out, char** error);
KX_API int kx_sm4_decrypt_cbc(const uint8_t* cipher, size_t cipher_size, const uint8_t* key, size_t key_size,
                              const uint8_t* iv, size_t iv_size, kx_buffer* out, char** error);
KX_API int kx_sm4_decrypt_cbc_base64(const char* ciphertext, size_t ciphertext_size, const uint8_t* key,
                                     size_t key_size, const uint8_t* iv, size_t iv_size, kx_buffer* out, char** error);

/* RsaUtil. generate_key_pair returns both PEM texts. */
KX_API int kx_rsa_generate_key_pair(int64_t key_size, int64_t public_exponent, kx_buffer* private_key_pem,
                                    kx_buffer* public_key_pem, char** error);
KX_API int kx_rsa_encrypt_with_public_key(const uint8_t* plaintext, size_t plaintext_size, const uint8_t* pem,
                                          size_t pem_size, kx_buffer* out, char** error);
KX_API int kx_rsa_encrypt_bytes_with_public_key(const uint8_t* plaintext, size_t plaintext_size, const uint8_t* pem,
                                                size_t pem_size, kx_buffer* out, char** error);
KX_API int kx_rsa_encrypt_bytes_with_public_key_and_aes(const uint8_t* plaintext, size_t plaintext_size,
                                                        const uint8_t* pem, size_t pem_size, kx_buffer* out,
                                                        char** error);
KX_API int kx_rsa_decrypt_with_private_key(const char* ciphertext_b64, size_t size, const uint8_t* pem,
                                           size_t pem_size, kx_buffer* out, char** error);
KX_API int kx_rsa_decrypt_with_private_key_and_aes(const uint8_t* payload, size_t payload_size, const uint8_t* pem,
                                                   size_t pem_size, kx_buffer* out, char** error);
KX_API int kx_rsa_save_key_pair_to_files(const uint8_t* private_pem, size_t private_size, const uint8_t* public_pem,
                                         size_t public_size, const char* private_key_path,
                                         const char* public_key_path, char** error);
KX_API int kx_rsa_load_key_pair_from_files(const char* private_key_path, const char* public_key_path,
                                           kx_buffer* private_pem, kx_buffer* public_pem, char** error);

/* HashUtil. Paths are NUL-terminated UTF-8; results are 64 lower-case hexadecimal characters. */
KX_API int kx_hash_get_dir_files_hash(const char* dir_path, int64_t chunk_size, kx_buffer* out, char** error);
KX_API int kx_hash_get_dirs_hash(const char* const* dir_paths, size_t count, int64_t chunk_size, kx_buffer* out,
                                 char** error);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIX_KESTRIX_H */
