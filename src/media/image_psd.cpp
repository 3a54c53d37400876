// Our own PSD and PSB reader: the file header, the three length-prefixed sections that precede the
// merged image (colour mode data, image resources, layer and mask information), and a decode of
// the merged image — raw rows to their last byte, PackBits rows against their byte-count table,
// and zlib streams (with or without prediction) inflated to their end. Output is counted, never
// kept, so memory stays small whatever the header claims.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "media/image_input.h"

namespace corvane::media::image_detail {
namespace {

constexpr std::uint64_t kHeaderSize = 26;

struct PsdHeader {
  bool big = false;  // PSB: version 2
  std::uint64_t channels = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t depth = 0;
  std::uint64_t row_bytes() const { return (width * depth + 7) / 8; }
};

// nullopt for a header Photoshop would refuse.
std::optional<PsdHeader> read_header(const ImageInput& input) {
  std::uint8_t b[kHeaderSize];
  if (input.read_at(0, b, sizeof b) != sizeof b || std::memcmp(b, "8BPS", 4) != 0) return std::nullopt;
  const std::uint32_t version = be16(b + 4);
  if (version != 1 && version != 2) return std::nullopt;
  for (int i = 6; i < 12; ++i) {
    if (b[i] != 0) return std::nullopt;
  }
  PsdHeader h;
  h.big = version == 2;
  h.channels = be16(b + 12);
  h.height = be32(b + 14);
  h.width = be32(b + 18);
  h.depth = be16(b + 22);
  const std::uint32_t mode = be16(b + 24);
  const std::uint64_t largest = h.big ? 300000 : 30000;
  if (h.channels == 0 || h.channels > 56) return std::nullopt;
  if (h.width == 0 || h.height == 0 || h.width > largest || h.height > largest) return std::nullopt;
  if (h.depth != 1 && h.depth != 8 && h.depth != 16 && h.depth != 32) return std::nullopt;
  switch (mode) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
    case 8:
    case 9:
      break;
    default:
      return std::nullopt;
  }
  return h;
}

[[noreturn]] void fail(const PsdHeader& h, const std::string& what) {
  throw ImageDecodeError(std::string(h.big ? "PSB " : "PSD ") + what);
}

// The offset of the merged image data: past the colour mode data, the image resources and the
// layer and mask information.
std::uint64_t image_data_start(const ImageInput& input, const PsdHeader& h) {
  static constexpr const char* kSections[] = {"colour mode data", "image resources",
                                              "layer and mask information"};
  std::uint64_t at = kHeaderSize;
  for (int i = 0; i < 3; ++i) {
    const bool wide = h.big && i == 2;  // PSB gives the layer section an 8-byte length
    std::uint8_t b[8] = {};
    const std::size_t n = wide ? 8 : 4;
    if (input.read_at(at, b, n) != n) fail(h, std::string("file is truncated: no ") + kSections[i]);
    const std::uint64_t length = wide ? be64(b) : be32(b);
    at += n;
    if (length > input.size() - at) fail(h, std::string("file is truncated inside the ") + kSections[i]);
    at += length;
  }
  return at;
}

// PackBits rows, each checked against its byte count from the table before the data.
void walk_packbits(const ImageInput& input, const PsdHeader& h, std::uint64_t table, const Cancel& cancel) {
  const std::uint64_t rows = h.channels * h.height;
  const std::uint64_t count_size = h.big ? 4 : 2;
  const std::uint64_t row_bytes = h.row_bytes();
  ByteReader counts(input, table, 16 * 1024);
  ByteReader data(input, table + rows * count_size);
  const auto truncated = [&](std::uint64_t row) {
    fail(h, "file is truncated: the image data ends in row " + std::to_string(row + 1) + " of " +
                std::to_string(rows));
  };
  for (std::uint64_t row = 0; row < rows; ++row) {
    if ((row & 255) == 0) poll(cancel);
    std::uint8_t c[4] = {};
    if (!counts.read(c, count_size)) fail(h, "file is truncated: no complete row byte-count table");
    std::uint64_t left = h.big ? be32(c) : be16(c);
    std::uint64_t out = 0;
    while (out < row_bytes) {
      if (left == 0) {
        fail(h, "row " + std::to_string(row + 1) + " decodes to fewer bytes than the image is wide");
      }
      const int n = data.get();
      if (n < 0) truncated(row);
      --left;
      const auto code = static_cast<std::int8_t>(n);
      std::uint64_t produced = 0;
      std::uint64_t consumed = 0;
      if (code >= 0) {
        produced = consumed = std::uint64_t(code) + 1;
      } else if (code != -128) {
        produced = std::uint64_t(1 - code);
        consumed = 1;
      }
      if (consumed > left || out + produced > row_bytes) {
        fail(h, "row " + std::to_string(row + 1) + " runs past its end");
      }
      if (!data.skip(consumed)) truncated(row);
      left -= consumed;
      out += produced;
    }
    // Bytes the count gives beyond the row's end are padding.
    if (!data.skip(left)) truncated(row);
  }
}

// A zlib stream of all channels; the prediction variant has the same length before prediction.
void inflate_all(const ImageInput& input, const PsdHeader& h, std::uint64_t start, const Cancel& cancel) {
  const std::uint64_t expected = h.channels * h.height * h.row_bytes();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw ImageOutOfMemory("cannot start the zlib decoder");
  struct End {
    z_stream& stream;
    ~End() { inflateEnd(&stream); }
  } end{z};
  std::vector<std::uint8_t> in(64 * 1024);
  std::vector<std::uint8_t> out(256 * 1024);
  std::uint64_t at = start;
  std::uint64_t produced = 0;
  for (;;) {
    poll(cancel);
    if (z.avail_in == 0) {
      const std::size_t n = input.read_at(at, in.data(), in.size());
      if (n == 0) fail(h, "file is truncated: the compressed image data ends early");
      at += n;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    produced += out.size() - z.avail_out;
    if (produced > expected) fail(h, "compressed image data holds more bytes than the image");
    if (status == Z_STREAM_END) break;
    if (status == Z_MEM_ERROR) throw ImageOutOfMemory("zlib ran out of memory");
    if (status != Z_OK && status != Z_BUF_ERROR) {
      fail(h, std::string("compressed image data is damaged: ") + (z.msg ? z.msg : "zlib error"));
    }
  }
  if (produced != expected) {
    fail(h, "compressed image data holds " + std::to_string(produced) + " of " + std::to_string(expected) +
                " bytes");
  }
}

}  // namespace

std::optional<ImageIdentity> identify_psd(const ImageInput& input) {
  const auto h = read_header(input);
  if (!h) return std::nullopt;
  check_pixel_limit(h->width, h->height);
  return ImageIdentity{"PSD", h->width, h->height};
}

void decode_psd(ImageInput& input, const Cancel& cancel) {
  const auto h = read_header(input);
  if (!h) {
    throw ImageDecodeError(input.size() < kHeaderSize ? "PSD file is truncated: no header"
                                                      : "invalid PSD header");
  }
  check_pixel_limit(h->width, h->height);
  const std::uint64_t start = image_data_start(input, *h);
  std::uint8_t b[2];
  if (input.read_at(start, b, 2) != 2) fail(*h, "file is truncated: no merged image data");
  const std::uint32_t compression = be16(b);
  const std::uint64_t data = start + 2;
  switch (compression) {
    case 0: {
      const std::uint64_t length = h->channels * h->height * h->row_bytes();
      const std::uint64_t got = read_through(input, data, length, cancel);
      if (got != length) {
        fail(*h, "file is truncated: " + std::to_string(got) + " of " + std::to_string(length) +
                     " bytes of image data");
      }
      return;
    }
    case 1:
      return walk_packbits(input, *h, data, cancel);
    case 2:
    case 3:
      return inflate_all(input, *h, data, cancel);
    default:
      fail(*h, "image data has the unknown compression " + std::to_string(compression));
  }
}

}  // namespace corvane::media::image_detail
