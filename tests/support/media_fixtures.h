// Media files for the tests, written through the codec libraries themselves (libjpeg, libpng,
// giflib, libtiff, libwebp, GDCM) or byte by byte where a library would refuse (bombs, MPO), and
// the damage helpers that turn a clean file into a broken one. Pixels are a gradient with noise
// from a fixed seed, so files are the same on every run and compress like photographs. Every
// function throws std::runtime_error when it cannot write; all are safe on different paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

// One image file of a test table: how to write it, and what identification should say of it.
struct ImageFixture {
  std::string name;  // also the file name
  std::function<void(const std::filesystem::path&)> write;
  std::string format;
  std::uint64_t width;
  std::uint64_t height;
};

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);
// Appends the `bytes` low bytes of `value`, little endian.
void put_le(Bytes& b, std::uint64_t value, int bytes);
// Appends a BITMAPINFOHEADER of 40 bytes, uncompressed.
void append_dib_header(Bytes& b, std::uint32_t width, std::uint32_t height, std::uint32_t bits);

// JPEG (baseline or progressive) encoded in memory; `grayscale` gives one component.
Bytes encode_jpeg(int width, int height, bool progressive = false, bool grayscale = false);
void write_jpeg(const std::filesystem::path& path, int width, int height, bool progressive = false);
// A JPEG whose final FF D9 marker is cut off.
void write_jpeg_without_end(const std::filesystem::path& path, int width, int height);
// Two JPEGs, the first carrying an APP2 "MPF" index that lists both. Answers the offset at which
// the second image starts.
std::uint64_t write_mpo(const std::filesystem::path& path, int width, int height);
void write_png(const std::filesystem::path& path, int width, int height, bool interlaced = false);
// A GIF of `frames` frames; answers the offsets of each frame's image data (after the LZW
// minimum code size byte).
std::vector<std::uint64_t> write_gif(const std::filesystem::path& path, int width, int height, int frames);
void write_bmp(const std::filesystem::path& path, int width, int height, int bits /* 24 or 32 */);
// An 8-bit palette BMP with RLE8-compressed rows.
void write_bmp_rle8(const std::filesystem::path& path, int width, int height);
enum class TiffCompression { NONE, DEFLATE, LZW };
void write_tiff(const std::filesystem::path& path, int width, int height, int pages, bool big_tiff = false,
                TiffCompression compression = TiffCompression::DEFLATE, int rows_per_strip = 16);
enum class WebpKind { LOSSY, LOSSLESS, ANIMATED };
void write_webp(const std::filesystem::path& path, int width, int height, WebpKind kind);

// Headers that claim `width` × `height` with almost no data behind them: a PNG (valid CRCs,
// an empty IDAT), a JPEG (a small real JPEG with its frame header rewritten), a GIF, a BMP, a TIFF
// and a WebP (VP8X canvas). `format` is one of "png", "jpeg", "gif", "bmp", "tiff", "webp".
Bytes bomb_header(const std::string& format, std::uint32_t width, std::uint32_t height);

// DICOM written by GDCM. Transfer syntaxes: "explicit" (uncompressed), "jpeg" (baseline, 8-bit
// samples), "jpeg-lossless" (process 14, first-order prediction), "jpegls", "j2k", "rle"; all but
// "jpeg" hold 16-bit samples with 12 significant bits.
void write_dicom(const std::filesystem::path& path, int width, int height, int frames,
                 const std::string& syntax = "explicit");
void write_dicom_without_pixel_data(const std::filesystem::path& path);
// An uncompressed DICOM whose pixel data holds half the bytes its attributes declare.
void write_dicom_short_pixel_data(const std::filesystem::path& path);
// An uncompressed DICOM whose meta header names the transfer syntax `uid` (of any length).
void write_dicom_with_syntax_uid(const std::filesystem::path& path, const std::string& uid);
// The items of a file's encapsulated pixel data: where each item's 8-byte header starts (the basic
// offset table first, then the fragments), each item's declared length, and where the sequence
// delimiter starts.
struct DicomItems {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint32_t> lengths;
  std::uint64_t delimiter = 0;
};
DicomItems dicom_pixel_items(const std::filesystem::path& path);

// Formats read by our own readers. Pixels as above; ffmpeg converts them where it writes the
// format (from a PPM made here), the rest is written byte by byte.
// Netpbm: `kind` 1-3 plain text (written here), 4-6 raw and 7 PAM (ffmpeg); `sixteen_bits` gives
// the raw grey and colour kinds a maximum of 65535.
void write_pnm(const std::filesystem::path& path, int width, int height, int kind, bool sixteen_bits = false);
// An icon of one entry written by ffmpeg: a PNG, or a DIB of 32, 24 or 8 bits.
enum class IcoEntry { PNG, DIB32, DIB24, DIB8 };
void write_ico(const std::filesystem::path& path, int width, int height, IcoEntry entry);
// A cursor of two entries, byte by byte: a 32-bit DIB with its mask, then a PNG twice the size.
void write_cur(const std::filesystem::path& path, int width, int height);
// TGA by ffmpeg: true colour (24 bits), with alpha (32), grey or colour-mapped, raw or run-length.
enum class TgaPixels { RGB, RGBA, GREY, MAPPED };
void write_tga(const std::filesystem::path& path, int width, int height, TgaPixels pixels, bool rle);
// PSD (or PSB) with `channels` 8-bit channels, an image resource and a layer section to skip.
enum class PsdCompression { RAW, RLE, ZIP };
void write_psd(const std::filesystem::path& path, int width, int height, int channels, PsdCompression compression,
               bool big = false);

// JPEG 2000 written by OpenJPEG: a JP2 file (`jp2`) or a bare codestream, RGB, lossy, in tiles
// of `tile` pixels on a side (0: one tile). At least 32 pixels on a side.
void write_jpeg2000(const std::filesystem::path& path, int width, int height, bool jp2, int tile = 0);
// A bare JPEG 2000 codestream that stops after its SIZ marker, which claims `width` × `height`
// pixels of `components` components in tiles of `tile` pixels on a side.
Bytes jpeg2000_header(std::uint32_t width, std::uint32_t height, std::uint16_t components, std::uint32_t tile);
// A HEIF still image written by libheif's encoders: HEVC coded (a .heic file) or AV1 coded (AVIF).
enum class HeifCodec { HEVC, AV1 };
void write_heif(const std::filesystem::path& path, int width, int height, HeifCodec codec);
// An animated PNG built chunk by chunk: `frames` frames, the first being the IDAT image, every
// further frame a smaller region in two fdAT chunks. With `broken_frame` (counted from 1, at least
// 2), that frame's compressed data is cut in half behind valid CRCs.
void write_apng(const std::filesystem::path& path, int width, int height, int frames, int broken_frame = 0);
// `jpeg` with `count` stray bytes inserted right before the first `marker` (FF `marker`) after
// its start-of-image marker.
Bytes jpeg_with_stray_bytes(const Bytes& jpeg, std::uint8_t marker, std::size_t count);

// Damage.
void truncate_to_fraction(const std::filesystem::path& path, double fraction);
void zero_region(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length = 4096);
void random_region(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t seed,
                   std::uint64_t length = 4096);
void fill_region(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length, std::uint8_t value);

}  // namespace corvane::testing
