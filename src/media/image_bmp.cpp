// Our own BMP reader: the file and info headers (core, OS/2 and Windows versions 3 to 5), and a
// decode that reads every row of uncompressed and bit-field images and walks RLE4/RLE8 streams to
// their end, so truncated or malformed pixel data is found.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/image_input.h"

namespace corvane::media::image_detail {
namespace {

enum Compression : std::uint32_t { RGB = 0, RLE8 = 1, RLE4 = 2, BITFIELDS = 3, JPEG = 4, PNG = 5, ALPHABITFIELDS = 6 };

struct BmpHeader {
  std::uint32_t pixel_offset = 0;
  std::uint32_t info_size = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool top_down = false;
  std::uint32_t bits = 0;
  std::uint32_t compression = RGB;
};

// nullopt for a header no BMP decoder would take.
std::optional<BmpHeader> read_header(const ImageInput& input) {
  std::uint8_t b[14 + 40] = {};
  const std::size_t n = input.read_at(0, b, sizeof b);
  if (n < 14 + 12) return std::nullopt;
  BmpHeader h;
  h.pixel_offset = le32(b + 10);
  h.info_size = le32(b + 14);
  const std::uint8_t* info = b + 14;
  if (h.info_size == 12) {
    h.width = le16(info + 4);
    h.height = le16(info + 6);
    h.bits = le16(info + 10);
  } else if (h.info_size == 16 || h.info_size == 40 || h.info_size == 52 || h.info_size == 56 ||
             h.info_size == 64 || h.info_size == 108 || h.info_size == 124) {
    if (n < 14 + 16) return std::nullopt;
    const auto w = static_cast<std::int32_t>(le32(info + 4));
    const auto hh = static_cast<std::int32_t>(le32(info + 8));
    if (w <= 0 || hh == 0 || hh == INT32_MIN) return std::nullopt;
    h.width = std::uint64_t(w);
    h.top_down = hh < 0;
    h.height = std::uint64_t(hh < 0 ? -std::int64_t(hh) : std::int64_t(hh));
    h.bits = le16(info + 14);
    h.compression = h.info_size >= 20 && n >= 14 + 20 ? le32(info + 16) : RGB;
  } else {
    return std::nullopt;
  }
  if (h.width == 0 || h.height == 0) return std::nullopt;
  switch (h.bits) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return std::nullopt;
  }
  if (h.compression > ALPHABITFIELDS) return std::nullopt;
  if (h.compression == RLE8 && h.bits != 8) return std::nullopt;
  if (h.compression == RLE4 && h.bits != 4) return std::nullopt;
  if ((h.compression == BITFIELDS || h.compression == ALPHABITFIELDS) && h.bits != 16 && h.bits != 32) {
    return std::nullopt;
  }
  return h;
}

[[noreturn]] void truncated(const std::string& what) { throw ImageDecodeError("BMP file is truncated: " + what); }

// Walks an RLE stream from the pixel offset until its end-of-bitmap code or the last row.
void walk_rle(const ImageInput& input, const BmpHeader& h, const Cancel& cancel) {
  const bool four = h.compression == RLE4;
  std::uint64_t at = h.pixel_offset;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t steps = 0;
  // The stream is read through a window, not byte by byte.
  std::vector<std::uint8_t> window(64 * 1024);
  std::uint64_t window_start = 0;
  std::size_t window_size = 0;
  const auto next = [&](const char* where) {
    if (at < window_start || at >= window_start + window_size) {
      window_start = at;
      window_size = input.read_at(at, window.data(), window.size());
      if (window_size == 0) truncated(std::string("RLE data ends inside ") + where);
    }
    return window[static_cast<std::size_t>(at++ - window_start)];
  };
  while (y < h.height) {
    if ((++steps & 0xFFFF) == 0) poll(cancel);
    const std::uint8_t count = next("a run");
    const std::uint8_t value = next("a run");
    if (count > 0) {
      x += count;
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      return;
    } else if (value == 2) {  // delta
      x += next("a delta");
      y += next("a delta");
    } else {  // absolute run, padded to 16 bits
      const std::uint64_t bytes = four ? (value + 1u) / 2u : value;
      const std::uint64_t padded = bytes + (bytes & 1u);
      if (at + padded > input.size()) truncated("RLE data ends inside an absolute run");
      at += padded;
      x += value;
    }
    if (x > h.width + 255) throw ImageDecodeError("BMP RLE data runs past the end of a row");
  }
}

}  // namespace

std::optional<ImageIdentity> identify_bmp(const ImageInput& input) {
  const auto h = read_header(input);
  if (!h) return std::nullopt;
  check_pixel_limit(h->width, h->height);
  return ImageIdentity{"BMP", h->width, h->height};
}

void decode_bmp(ImageInput& input, const Cancel& cancel) {
  const auto h = read_header(input);
  if (!h) throw ImageDecodeError(input.size() < 26 ? "BMP file is truncated: no header" : "invalid BMP header");
  check_pixel_limit(h->width, h->height);
  if (h->compression == JPEG || h->compression == PNG) {
    throw ImageDecodeError("BMP files with embedded JPEG or PNG data are not supported");
  }
  const std::uint64_t header_end = 14 + std::uint64_t(h->info_size);
  if (input.size() < header_end) truncated("no complete info header");
  std::uint64_t palette_entries = 0;
  if (h->bits <= 8) {
    std::uint8_t used[4] = {};
    std::uint32_t colours = 0;
    if (h->info_size >= 40 && input.read_at(14 + 32, used, 4) == 4) colours = le32(used);
    palette_entries = (colours != 0 && colours <= (1u << h->bits)) ? colours : (1u << h->bits);
  }
  std::uint64_t masks = (h->compression == BITFIELDS && h->info_size == 40) ? 12 : 0;
  if (h->compression == ALPHABITFIELDS && h->info_size == 40) masks = 16;
  const std::uint64_t palette_end = header_end + masks + palette_entries * (h->info_size == 12 ? 3 : 4);
  if (input.size() < palette_end) truncated("no complete colour table");
  if (h->pixel_offset < header_end) throw ImageDecodeError("BMP pixel data overlaps its header");
  if (h->compression == RLE8 || h->compression == RLE4) return walk_rle(input, *h, cancel);

  const std::uint64_t stride = ((h->width * h->bits + 31) / 32) * 4;
  const std::uint64_t end = h->pixel_offset + stride * h->height;
  if (input.size() < end) {
    truncated(std::to_string(input.size() - std::min<std::uint64_t>(input.size(), h->pixel_offset)) + " of " +
              std::to_string(stride * h->height) + " bytes of pixel data");
  }
  // Every row is read, as a decoder would, so unreadable storage shows up here too; through a
  // buffer of fixed size, as one row alone may be hundreds of megabytes.
  if (read_through(input, h->pixel_offset, stride * h->height, cancel) != stride * h->height) {
    truncated("pixel rows cannot be read");
  }
}

}  // namespace corvane::media::image_detail
