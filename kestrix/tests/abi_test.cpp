// The C ABI itself: version, NULL arguments refused as type errors, error texts handed out and
// released, null versus empty results, and a NULL error pointer accepted.
#include <gtest/gtest.h>

#include <string>

#include "kestrix/kestrix.h"

namespace {

// A NULL pointer with a nonzero size, or a NULL out, is refused as KX_TYPE_ERROR, and the error
// text names the argument.
TEST(CAbi, VersionAndNullArguments) {
  EXPECT_EQ(kx_abi_version(), KESTRIX_ABI_VERSION);
  kx_buffer out{nullptr, 0};
  char* error = nullptr;
  EXPECT_EQ(kx_sm4_pkcs7_padding(nullptr, 3, &out, &error), KX_TYPE_ERROR);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("data"), std::string::npos);
  kx_free(error);
  error = nullptr;
  // A NULL out is refused as well; this error text is freed without being checked.
  EXPECT_EQ(kx_sm4_pkcs7_padding(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr, &error), KX_TYPE_ERROR);
  kx_free(error);
  error = nullptr;
  EXPECT_EQ(kx_hash_get_dir_files_hash(nullptr, 4096, &out, &error), KX_TYPE_ERROR);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("dir_path"), std::string::npos);
  kx_free(error);
  error = nullptr;
  const char* list[] = {"/", nullptr};
  // A NULL entry inside a list is named by its index.
  EXPECT_EQ(kx_hash_get_dirs_hash(list, 2, 4096, &out, &error), KX_TYPE_ERROR);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("dir_path_list[1]"), std::string::npos);
  kx_free(error);
  error = nullptr;
  // When several arguments are NULL, the text names private_key_path.
  EXPECT_EQ(kx_rsa_save_key_pair_to_files(nullptr, 0, nullptr, 0, nullptr, "/tmp/x", &error), KX_TYPE_ERROR);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("private_key_path"), std::string::npos);
  kx_free(error);
  // NULL with size 0 is empty input, and a NULL error pointer is allowed.
  EXPECT_EQ(kx_sm4_pkcs7_padding(nullptr, 0, &out, nullptr), KX_OK);
  EXPECT_EQ(out.size, 16u);
  // kx_buffer_free resets data to null, and the check after it relies on that.
  kx_buffer_free(&out);
  EXPECT_EQ(out.data, nullptr);
  // A failing call leaves out with null data.
  EXPECT_EQ(kx_sm4_pkcs7_unpadding(nullptr, 0, &out, nullptr), KX_INDEX_ERROR);
  EXPECT_EQ(out.data, nullptr);
}

// Empty input to the hex encoder yields null data, while an empty hex string decodes to a non-null
// buffer of size 0.
TEST(CAbi, NullAndEmptyResultsDiffer) {
  kx_buffer out{nullptr, 0};
  ASSERT_EQ(kx_sm4_bytes_to_hex_str(nullptr, 0, &out, nullptr), KX_OK);
  EXPECT_EQ(out.data, nullptr);
  ASSERT_EQ(kx_sm4_hex_str_to_byte("", 0, &out, nullptr), KX_OK);
  EXPECT_NE(out.data, nullptr);
  EXPECT_EQ(out.size, 0u);
  kx_buffer_free(&out);
  // Freeing through a NULL buffer pointer is accepted.
  kx_buffer_free(nullptr);
}

// error is written only on failure, so on success it stays NULL; the Base64 of "foo" is "Zm9v".
TEST(CAbi, SuccessLeavesTheErrorPointerAlone) {
  kx_buffer out{nullptr, 0};
  char* error = nullptr;
  ASSERT_EQ(kx_sm4_base64_to_str(reinterpret_cast<const uint8_t*>("foo"), 3, &out, &error), KX_OK);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.size), "Zm9v");
  kx_buffer_free(&out);
}

}  // namespace
