// The pieces the per-format image decoders share: the input they read (an open file or bytes in
// memory, read at any offset without exceptions, so C library callbacks may use it), the errors
// they raise, and the pixel-limit test. An ImageInput belongs to one thread at a time; the
// functions here keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/file_reader.h"
#include "media/image_codec.h"

namespace corvane::media::image_detail {

// The content is damaged or not a decodable image; what() is the decoder's message.
class ImageDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A codec library ran out of memory.
class ImageOutOfMemory : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The content is of a kind this machine has no decoder for (a codec library built without it, or
// a coding the library does not implement): nothing is known about the content's soundness.
class ImageDecoderMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Cancel = std::function<void()>;

class ImageInput {
 public:
  // Opens a file; throws ImageDecodeError with the system's message when it cannot.
  static ImageInput open_file(const std::filesystem::path& path);
  // Reads from `bytes`, which must outlive the input.
  static ImageInput over_bytes(std::span<const std::uint8_t> bytes);

  ImageInput(ImageInput&& other) noexcept;
  ImageInput& operator=(ImageInput&&) = delete;
  ImageInput(const ImageInput&) = delete;
  ~ImageInput();

  std::uint64_t size() const { return size_; }
  // Copies up to `count` bytes at `offset`; answers how many were copied (0 at the end or on a
  // read error).
  std::size_t read_at(std::uint64_t offset, void* dst, std::size_t count) const noexcept;
  // Sequential reading from a cursor, for the stream-oriented libraries.
  std::size_t read(void* dst, std::size_t count) noexcept;
  std::uint64_t tell() const { return cursor_; }
  void seek(std::uint64_t offset) { cursor_ = offset; }
  // The whole content; throws ImageDecodeError when the file cannot be read.
  std::vector<std::uint8_t> read_all() const;
  // An input over `length` bytes of this one from `offset` (cut at its end), with its own cursor:
  // an image embedded in a container. It shares the open file.
  ImageInput window(std::uint64_t offset, std::uint64_t length) const;

 private:
  ImageInput() = default;
  std::shared_ptr<const core::platform::FileReader> file_;  // null: reading from bytes_
  std::span<const std::uint8_t> bytes_;
  std::uint64_t base_ = 0;  // where this input starts in the file
  std::uint64_t size_ = 0;
  std::uint64_t cursor_ = 0;
};

// Sequential reading through a window of fixed size, for the formats parsed byte by byte: memory
// stays at the window whatever the data claims.
class ByteReader {
 public:
  explicit ByteReader(const ImageInput& input, std::uint64_t offset = 0, std::size_t window = 64 * 1024);
  std::uint64_t offset() const { return start_ + pos_; }
  // The next byte, or -1 at the end of the input.
  int get() {
    if (pos_ == filled_ && !refill()) return -1;
    return buffer_[pos_++];
  }
  int peek() {
    if (pos_ == filled_ && !refill()) return -1;
    return buffer_[pos_];
  }
  // Copies exactly `count` bytes; false when the input ends first.
  bool read(void* dst, std::size_t count);
  // Moves `count` bytes on without reading them; false when that passes the end of the input.
  bool skip(std::uint64_t count);

 private:
  bool refill();
  const ImageInput& input_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t start_ = 0;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

// Reads `length` bytes from `offset` through a fixed buffer, handing each piece to `each` when one
// is given and calling `cancel` between pieces; answers how many bytes could be read (fewer at the
// end of the input). Memory stays the same for any length.
std::uint64_t read_through(const ImageInput& input, std::uint64_t offset, std::uint64_t length, const Cancel& cancel,
                           const std::function<void(const std::uint8_t*, std::size_t)>& each = {});

// Throws ImageResourceLimit when width × height exceeds the warning level.
void check_pixel_limit(std::uint64_t width, std::uint64_t height);

// The most samples (pixels × components, summed over the components) one frame may hold: those
// of four-component pixels at the warning level. Bounds what a header with many components or
// large tiles could make a decoder allocate.
inline constexpr std::uint64_t kImageSampleLimit = 4 * kImagePixelWarningLimit;
// Throws ImageResourceLimit naming `what` when `samples` exceeds kImageSampleLimit.
void check_sample_limit(std::uint64_t samples, const std::string& what);

// Calls `cancel` when one is set.
inline void poll(const Cancel& cancel) {
  if (cancel) cancel();
}

// Header identification per format: `input` is at least the format's signature long and carries
// it. nullopt for an invalid header; ImageResourceLimit for too many pixels.
std::optional<ImageIdentity> identify_jpeg(const ImageInput& input);
std::optional<ImageIdentity> identify_png(const ImageInput& input);
std::optional<ImageIdentity> identify_gif(const ImageInput& input);
std::optional<ImageIdentity> identify_bmp(const ImageInput& input);
std::optional<ImageIdentity> identify_tiff(const ImageInput& input);
std::optional<ImageIdentity> identify_webp(const ImageInput& input);
std::optional<ImageIdentity> identify_jpeg2000(const ImageInput& input);
std::optional<ImageIdentity> identify_heif(const ImageInput& input);

// Full decodes per format, reading `input` from its start: structural checks, then every frame
// (JPEG: the primary image only). They throw ImageDecodeError, ImageOutOfMemory,
// ImageResourceLimit or ImageDecoderMissing, and let what `cancel` throws pass.
void decode_jpeg(ImageInput& input, const Cancel& cancel);
void decode_png(ImageInput& input, const Cancel& cancel);
void decode_gif(ImageInput& input, const Cancel& cancel);
void decode_bmp(ImageInput& input, const Cancel& cancel);
void decode_tiff(ImageInput& input, const Cancel& cancel);
void decode_webp(ImageInput& input, const Cancel& cancel);
void decode_jpeg2000(ImageInput& input, const Cancel& cancel);
void decode_heif(ImageInput& input, const Cancel& cancel);

// The formats without a codec library, read by our own readers: PNM (P1-P6 and PAM), ICO and CUR
// (PNG entries through decode_png), TGA, PSD and PSB (the merged image). TGA has no signature:
// looks_like_tga is a strict header check that random data does not pass; looks_like_ico checks
// the directory, as a TGA file may start with the same four bytes as a cursor.
bool looks_like_ico(const ImageInput& input);
bool looks_like_tga(const ImageInput& input);
std::optional<ImageIdentity> identify_pnm(const ImageInput& input);
std::optional<ImageIdentity> identify_ico(const ImageInput& input);
std::optional<ImageIdentity> identify_tga(const ImageInput& input);
std::optional<ImageIdentity> identify_psd(const ImageInput& input);
void decode_pnm(ImageInput& input, const Cancel& cancel);
void decode_ico(ImageInput& input, const Cancel& cancel);
void decode_tga(ImageInput& input, const Cancel& cancel);
void decode_psd(ImageInput& input, const Cancel& cancel);

// Little- and big-endian reads from a byte array.
inline std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
inline std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]); }
inline std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
inline std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
inline std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }
inline std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(be32(p)) << 32 | std::uint64_t(be32(p + 4)); }

}  // namespace corvane::media::image_detail
