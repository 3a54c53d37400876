// Our own ICO and CUR reader: the directory, and a decode of every entry — PNG entries through the
// PNG decoder over the entry's bytes, DIB entries (a BMP without its file header, twice as high as
// the image, colour bitmap then a 1-bit mask) by their header, colour table and rows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "media/image_input.h"

namespace corvane::media::image_detail {
namespace {

constexpr std::uint64_t kDirectoryStart = 6;
constexpr std::uint64_t kEntrySize = 16;
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct Entry {
  std::uint64_t width = 0;  // from the directory (0 there means 256)
  std::uint64_t height = 0;
  std::uint32_t bits = 0;  // ICO only; CUR keeps its hot spot there
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

struct Directory {
  bool cursor = false;
  std::uint32_t count = 0;
};

Entry parse_entry(const std::uint8_t* e) {
  Entry entry;
  entry.width = e[0] == 0 ? 256 : e[0];
  entry.height = e[1] == 0 ? 256 : e[1];
  entry.bits = le16(e + 6);
  entry.size = le32(e + 8);
  entry.offset = le32(e + 12);
  return entry;
}

// nullopt unless the header and the first entry are those of an icon or cursor file.
std::optional<Directory> read_directory(const ImageInput& input, Entry* first) {
  std::uint8_t b[kDirectoryStart + kEntrySize] = {};
  if (input.read_at(0, b, sizeof b) != sizeof b) return std::nullopt;
  const std::uint32_t type = le16(b + 2);
  Directory d;
  d.cursor = type == 2;
  d.count = le16(b + 4);
  if (le16(b) != 0 || (type != 1 && type != 2) || d.count == 0) return std::nullopt;
  // An ISO media box of 256 bytes starts with the same four bytes.
  if (std::memcmp(b + 4, "ftyp", 4) == 0) return std::nullopt;
  const std::uint64_t directory_end = kDirectoryStart + kEntrySize * d.count;
  if (input.size() < directory_end) return std::nullopt;
  const std::uint8_t* e = b + kDirectoryStart;
  const Entry entry = parse_entry(e);
  if (e[3] != 0 && e[3] != 0xFF) return std::nullopt;  // reserved
  if (!d.cursor) {
    const std::uint32_t planes = le16(e + 4);
    if (planes > 1) return std::nullopt;
    switch (entry.bits) {
      case 0:
      case 1:
      case 2:
      case 4:
      case 8:
      case 16:
      case 24:
      case 32:
        break;
      default:
        return std::nullopt;
    }
  }
  if (entry.size == 0 || entry.offset < directory_end) return std::nullopt;
  if (first) *first = entry;
  return d;
}

// The image size an entry's own header gives; the directory's when its data is not there.
ImageIdentity entry_identity(const ImageInput& input, const Directory& d, const Entry& e) {
  ImageIdentity identity{d.cursor ? "CUR" : "ICO", e.width, e.height};
  std::uint8_t head[8 + 8 + 13] = {};
  const std::size_t n = input.read_at(e.offset, head, sizeof head);
  if (n == sizeof head && std::memcmp(head, kPngSignature, 8) == 0) {
    const std::uint64_t width = be32(head + 16);
    const std::uint64_t height = be32(head + 20);
    if (width > 0 && height > 0) {
      identity.width = width;
      identity.height = height;
    }
  } else if (n >= 12 && le32(head) >= 40) {
    const auto width = static_cast<std::int32_t>(le32(head + 4));
    const auto height = static_cast<std::int32_t>(le32(head + 8));
    if (width > 0 && height > 1) {
      identity.width = std::uint64_t(width);
      identity.height = std::uint64_t(height) / 2;
    }
  }
  return identity;
}

[[noreturn]] void fail(const Directory& d, const std::string& what) {
  throw ImageDecodeError(std::string(d.cursor ? "CUR " : "ICO ") + what);
}

// A DIB entry: the info header, masks, colour table, the colour rows and the mask rows.
void decode_dib(const ImageInput& image, const Directory& d, const std::string& name, const Cancel& cancel) {
  std::uint8_t info[40] = {};
  if (image.read_at(0, info, sizeof info) != sizeof info) fail(d, name + " is truncated: no bitmap header");
  const std::uint32_t info_size = le32(info);
  if (info_size != 40 && info_size != 52 && info_size != 56 && info_size != 108 && info_size != 124) {
    fail(d, name + " has an invalid bitmap header");
  }
  const auto width = static_cast<std::int32_t>(le32(info + 4));
  const auto doubled = static_cast<std::int32_t>(le32(info + 8));
  const std::uint32_t bits = le16(info + 14);
  const std::uint32_t compression = le32(info + 16);
  const std::uint32_t colours_used = le32(info + 32);
  if (width <= 0 || doubled < 2) fail(d, name + " has an invalid bitmap size");
  // The header counts the colour bitmap and the mask together.
  const std::uint64_t w = std::uint64_t(width);
  const std::uint64_t h = std::uint64_t(doubled) / 2;
  check_pixel_limit(w, h);
  switch (bits) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      fail(d, name + " has " + std::to_string(bits) + " bits per pixel");
  }
  std::uint64_t masks = 0;
  if (compression == 3 && (bits == 16 || bits == 32)) {
    masks = info_size == 40 ? 12 : 0;
  } else if (compression != 0) {
    fail(d, name + " is compressed, which icons are not");
  }
  const std::uint64_t palette =
      bits <= 8 ? 4 * ((colours_used != 0 && colours_used <= (1u << bits)) ? colours_used : (1u << bits)) : 0;
  const std::uint64_t colour_rows = (w * bits + 31) / 32 * 4 * h;
  const std::uint64_t mask_rows = (w + 31) / 32 * 4 * h;
  const std::uint64_t rows_at = info_size + masks + palette;
  if (read_through(image, info_size, masks + palette, cancel) != masks + palette) {
    fail(d, name + " is truncated: no complete colour table");
  }
  if (read_through(image, rows_at, colour_rows, cancel) != colour_rows) {
    fail(d, name + " is truncated: " + std::to_string(image.size() - std::min(image.size(), rows_at)) +
                " of " + std::to_string(colour_rows) + " bytes of colour rows");
  }
  // Writers differ on the mask: some leave it out of 32-bit entries (whose alpha replaces it),
  // some pack its rows without padding. It is read as far as the entry holds it.
  read_through(image, rows_at + colour_rows, mask_rows, cancel);
}

}  // namespace

bool looks_like_ico(const ImageInput& input) { return read_directory(input, nullptr).has_value(); }

std::optional<ImageIdentity> identify_ico(const ImageInput& input) {
  Entry first;
  const auto d = read_directory(input, &first);
  if (!d) return std::nullopt;
  const ImageIdentity identity = entry_identity(input, *d, first);
  check_pixel_limit(identity.width, identity.height);
  return identity;
}

void decode_ico(ImageInput& input, const Cancel& cancel) {
  Entry first;
  const auto d = read_directory(input, &first);
  if (!d) {
    throw ImageDecodeError(input.size() < kDirectoryStart + kEntrySize ? "ICO file is truncated: no directory"
                                                                       : "invalid ICO header");
  }
  const std::uint64_t directory_end = kDirectoryStart + kEntrySize * d->count;
  ByteReader directory(input, kDirectoryStart, static_cast<std::size_t>(kEntrySize * 64));
  for (std::uint32_t i = 0; i < d->count; ++i) {
    std::uint8_t raw[kEntrySize];
    if (!directory.read(raw, sizeof raw)) fail(*d, "file is truncated: no complete directory");
    const Entry e = parse_entry(raw);
    const std::string name = "image " + std::to_string(i + 1);
    if (e.size == 0 || e.offset < directory_end) fail(*d, name + " has an invalid place in the file");
    if (e.offset + e.size > input.size()) {
      fail(*d, "file is truncated: " + name + " ends past the end of the file");
    }
    ImageInput image = input.window(e.offset, e.size);
    std::uint8_t head[8] = {};
    image.read_at(0, head, sizeof head);
    if (std::memcmp(head, kPngSignature, 8) == 0) {
      if (!identify_png(image)) fail(*d, name + " has an invalid PNG header");
      try {
        decode_png(image, cancel);
      } catch (const ImageDecodeError& error) {
        fail(*d, name + ": " + error.what());
      }
    } else {
      decode_dib(image, *d, name, cancel);
    }
    poll(cancel);
  }
}

}  // namespace corvane::media::image_detail
