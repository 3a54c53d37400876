// Our own TGA reader. TGA files start without a signature, so a file is taken for one only when
// every header field is one a TGA writer produces and the file's size fits what the header claims
// (or the file ends with the "TRUEVISION-XFILE" footer). The decode reads the colour map and the
// pixel data: raw images to their last byte, run-length ones packet by packet to the last pixel.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "media/image_input.h"

namespace corvane::media::image_detail {
namespace {

constexpr std::uint64_t kHeaderSize = 18;
constexpr std::uint64_t kFooterSize = 26;
constexpr char kFooterSignature[] = "TRUEVISION-XFILE.";  // with its terminating zero: 18 bytes
// Room for an extension or developer area in a file without the footer that points at them.
constexpr std::uint64_t kSlack = 64 * 1024;

struct TgaHeader {
  std::uint32_t id_length = 0;
  std::uint32_t type = 0;
  std::uint64_t map_bytes = 0;  // the colour map's size in the file
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t pixel_bytes = 0;
  bool rle = false;
  std::uint64_t data_start() const { return kHeaderSize + id_length + map_bytes; }
};

bool has_footer(const ImageInput& input) {
  if (input.size() < kHeaderSize + kFooterSize) return false;
  char tail[18] = {};
  return input.read_at(input.size() - sizeof tail, tail, sizeof tail) == sizeof tail &&
         std::memcmp(tail, kFooterSignature, sizeof tail) == 0;
}

// nullopt unless the header is a TGA header and the file could hold what it describes.
std::optional<TgaHeader> read_header(const ImageInput& input) {
  std::uint8_t b[kHeaderSize];
  if (input.read_at(0, b, sizeof b) != sizeof b) return std::nullopt;
  TgaHeader h;
  h.id_length = b[0];
  const std::uint32_t map_type = b[1];
  h.type = b[2];
  const std::uint32_t map_first = le16(b + 3);
  const std::uint32_t map_length = le16(b + 5);
  const std::uint32_t map_bits = b[7];
  h.width = le16(b + 12);
  h.height = le16(b + 14);
  const std::uint32_t bits = b[16];
  const std::uint32_t descriptor = b[17];

  const std::uint32_t base = h.type & 7;  // 1 colour-mapped, 2 true-colour, 3 grey; +8: run-length
  if ((h.type & ~0xBu) != 0 || base == 0 || base > 3) return std::nullopt;
  h.rle = (h.type & 8) != 0;
  if (map_type > 1 || h.width == 0 || h.height == 0) return std::nullopt;
  if ((descriptor & 0xC0) != 0) return std::nullopt;  // interleaving: never used
  const std::uint32_t alpha_bits = descriptor & 0x0F;
  const bool map_bits_valid = map_bits == 15 || map_bits == 16 || map_bits == 24 || map_bits == 32;
  if (map_type == 1) {
    if (map_length == 0 || !map_bits_valid || map_first + map_length > 65536) return std::nullopt;
    h.map_bytes = std::uint64_t(map_length) * ((map_bits + 7) / 8);
  } else if (map_first != 0 || map_length != 0 || (map_bits != 0 && !map_bits_valid)) {
    return std::nullopt;
  }
  switch (base) {
    case 1:
      if (map_type != 1 || (bits != 8 && bits != 16)) return std::nullopt;
      break;
    case 2:
      if (bits != 15 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
      break;
    default:
      if (bits != 8 && bits != 16) return std::nullopt;
      break;
  }
  if (alpha_bits > 8 || alpha_bits >= bits) return std::nullopt;
  h.pixel_bytes = (bits + 7) / 8;

  // Some pixel data follows the header, and without the footer the file is no larger than the
  // image can take (a run-length image at worst one packet byte per pixel more).
  const std::uint64_t size = input.size();
  if (size <= h.data_start()) return std::nullopt;
  if (!has_footer(input)) {
    const std::uint64_t pixels = h.width * h.height;
    const std::uint64_t largest = h.data_start() + pixels * (h.pixel_bytes + (h.rle ? 1 : 0)) + kSlack;
    if (size > largest) return std::nullopt;
  }
  return h;
}

[[noreturn]] void fail(const std::string& what) { throw ImageDecodeError("TGA " + what); }

void walk_rle(const ImageInput& input, const TgaHeader& h, const Cancel& cancel) {
  ByteReader r(input, h.data_start());
  const std::uint64_t pixels = h.width * h.height;
  std::uint64_t done = 0;
  std::uint64_t packets = 0;
  while (done < pixels) {
    if ((packets++ & 0xFFFF) == 0) poll(cancel);
    const int head = r.get();
    if (head < 0) break;
    const std::uint64_t count = std::uint64_t(head & 0x7F) + 1;
    if (count > pixels - done) {
      fail("run-length packet at byte " + std::to_string(r.offset() - 1) + " runs past the end of the image");
    }
    const std::uint64_t bytes = (head & 0x80) ? h.pixel_bytes : count * h.pixel_bytes;
    if (!r.skip(bytes)) break;
    done += count;
  }
  if (done < pixels) {
    fail("file is truncated: run-length data ends after " + std::to_string(done) + " of " +
         std::to_string(pixels) + " pixels");
  }
}

}  // namespace

bool looks_like_tga(const ImageInput& input) { return read_header(input).has_value(); }

std::optional<ImageIdentity> identify_tga(const ImageInput& input) {
  const auto h = read_header(input);
  if (!h) return std::nullopt;
  check_pixel_limit(h->width, h->height);
  return ImageIdentity{"TGA", h->width, h->height};
}

void decode_tga(ImageInput& input, const Cancel& cancel) {
  const auto h = read_header(input);
  if (!h) fail("header is invalid");
  check_pixel_limit(h->width, h->height);
  const std::uint64_t map_start = kHeaderSize + h->id_length;
  if (read_through(input, map_start, h->map_bytes, cancel) != h->map_bytes) {
    fail("file is truncated: no complete colour map");
  }
  if (h->rle) return walk_rle(input, *h, cancel);
  const std::uint64_t length = h->width * h->height * h->pixel_bytes;
  const std::uint64_t got = read_through(input, h->data_start(), length, cancel);
  if (got != length) {
    fail("file is truncated: " + std::to_string(got) + " of " + std::to_string(length) +
         " bytes of pixel data");
  }
}

}  // namespace corvane::media::image_detail
