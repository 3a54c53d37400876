// TIFF and BigTIFF identification from the first directory, and a decode of every directory
// strip by strip (or tile by tile) through libtiff, with the library's messages captured per
// handle and short strips treated as damage.
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/image_input.h"

namespace corvane::media::image_detail {

// Reads the first 16 bytes, takes the byte order from the first byte, follows the header to the
// first directory and returns the ImageWidth and ImageLength found there. Nothing is read beyond
// that directory's entry table.
std::optional<ImageIdentity> identify_tiff(const ImageInput& input) {
  std::uint8_t head[16];
  const std::size_t n = input.read_at(0, head, sizeof head);
  if (n < 8) return std::nullopt;
  // Any first byte other than 'I' is read as big-endian.
  const bool little = head[0] == 'I';
  const auto u16 = [&](const std::uint8_t* p) { return little ? le16(p) : be16(p); };
  const auto u32 = [&](const std::uint8_t* p) { return little ? le32(p) : be32(p); };
  const auto u64 = [&](const std::uint8_t* p) { return little ? le64(p) : be64(p); };
  // Version 43 marks BigTIFF. Any other value is taken as classic TIFF, whose 4-byte directory
  // offset sits at byte 4.
  const bool big = u16(head + 2) == 43;
  std::uint64_t ifd;
  if (big) {
    // A BigTIFF header must give an offset size of 8 followed by a zero field. Its directory
    // offset is 8 bytes, starting at byte 8.
    if (n < 16 || u16(head + 4) != 8 || u16(head + 6) != 0) return std::nullopt;
    ifd = u64(head + 8);
  } else {
    ifd = u32(head + 4);
  }
  const std::size_t count_size = big ? 8 : 2;
  const std::size_t entry_size = big ? 20 : 12;
  std::uint8_t count_bytes[8];
  // An offset below 8 would point into the header itself.
  if (ifd < 8 || input.read_at(ifd, count_bytes, count_size) != count_size) return std::nullopt;
  const std::uint64_t entries = big ? u64(count_bytes) : u16(count_bytes);
  // Refusing an empty directory or one over 4096 entries bounds the table read below to at most
  // 4096 × 20 = 81920 bytes.
  if (entries == 0 || entries > 4096) return std::nullopt;
  std::vector<std::uint8_t> table(std::size_t(entries) * entry_size);
  if (input.read_at(ifd + count_size, table.data(), table.size()) != table.size()) return std::nullopt;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint8_t* e = table.data() + i * entry_size;
    const std::uint32_t tag = u16(e);
    // Only tags 256 (width) and 257 (height) are looked at. Other entries are skipped without
    // checking their type.
    if (tag != 256 && tag != 257) continue;
    const std::uint32_t type = u16(e + 2);
    // The value field begins at byte 8 of a 12-byte entry or byte 12 of a 20-byte one. An inline
    // value starts at the field's first byte, read in the file's byte order.
    const std::uint8_t* value = e + (big ? 12 : 8);
    std::uint64_t v;
    if (type == 3) {
      v = u16(value);  // SHORT
    } else if (type == 4) {
      v = u32(value);  // LONG
    } else if (type == 16 && big) {
      v = u64(value);  // LONG8
    } else {
      // A width or height of any other type makes the file unidentified rather than guessed at.
      return std::nullopt;
    }
    (tag == 256 ? width : height) = v;
  }
  // A tag that never appeared leaves 0 and is refused here. Only a LONG8 value can exceed 32 bits.
  if (width == 0 || height == 0 || width > 0xFFFFFFFF || height > 0xFFFFFFFF) return std::nullopt;
  check_pixel_limit(width, height);
  return ImageIdentity{"TIFF", width, height};
}

namespace {

// Passed to libtiff as the I/O handle and as the user data of both message handlers, so the I/O
// procedures and the message handlers share this one object. Only the first message is kept, so
// later noise cannot hide the first cause.
struct Client {
  ImageInput* input;
  std::string first_error;
  bool out_of_memory = false;
};

// vsnprintf cuts the text to 511 characters. The module name is prefixed only when it is
// non-empty.
std::string format_message(const char* module, const char* fmt, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, args);
  return module && *module ? std::string(module) + ": " + text : std::string(text);
}

// Only the first error is recorded. Its text is matched against libtiff's allocation-failure
// phrases, including the one raised by the open option's memory cap, so that fail throws
// ImageOutOfMemory instead of ImageDecodeError.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
  auto* client = static_cast<Client*>(user);
  if (client->first_error.empty()) {
    client->first_error = format_message(module, fmt, args);
    client->out_of_memory = client->first_error.find("Out of memory") != std::string::npos ||
                            client->first_error.find("Failed to allocate") != std::string::npos ||
                            client->first_error.find("byte limit defined in open options") != std::string::npos;
  }
  return 1;
}

// Warnings are mostly about metadata; those that say the data stops early mean damage.
int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
  auto* client = static_cast<Client*>(user);
  const std::string text = format_message(module, fmt, args);
  for (const char* sign : {"not terminated", "Premature", "premature", "Read error", "truncat", "corrupt", "Corrupt",
                           "buffer overrun", "Not enough data"}) {
    if (text.find(sign) != std::string::npos) {
      if (client->first_error.empty()) client->first_error = text;
      break;
    }
  }
  return 1;
}

// Reads sequentially from the input's current position, as moved by seek_proc. A zero or negative
// count reads nothing.
tmsize_t read_proc(thandle_t handle, void* dst, tmsize_t count) {
  auto* client = static_cast<Client*>(handle);
  return count <= 0 ? 0 : static_cast<tmsize_t>(client->input->read(dst, static_cast<std::size_t>(count)));
}

// Writing always fails; the handle is opened only for reading.
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

// SEEK_SET keeps base 0. The return value is the position the input actually reports after the
// seek, not the one requested.
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto* input = static_cast<Client*>(handle)->input;
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = input->tell();
  if (whence == SEEK_END) base = input->size();
  input->seek(base + offset);
  return input->tell();
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<Client*>(handle)->input->size(); }
// Returning 0 refuses mapping, so libtiff falls back to read_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Closes the handle on every exit from decode_tiff, thrown exceptions included.
struct TiffCloser {
  TIFF* tif = nullptr;
  ~TiffCloser() {
    if (tif) TIFFClose(tif);
  }
};

// The options are allocated on construction and freed on scope exit, after TIFFClientOpenExt has
// used them.
struct OptionsCloser {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  ~OptionsCloser() { TIFFOpenOptionsFree(opts); }
};

// A captured libtiff message is preferred over the caller's fallback text.
[[noreturn]] void fail(const Client& client, const std::string& fallback) {
  const std::string& text = client.first_error.empty() ? fallback : client.first_error;
  if (client.out_of_memory) throw ImageOutOfMemory(text);
  throw ImageDecodeError(text);
}

// Called after each libtiff call, because a call can return success while a message has already
// been recorded.
void check_errors(const Client& client) {
  if (!client.first_error.empty()) fail(client, client.first_error);
}

// libtiff stops inflating a deflate strip once it has the strip's bytes, so damage further on in
// the stream (and its checksum) goes unseen. This inflates the raw segment to its end.
void verify_deflate_segment(TIFF* tif, std::uint32_t index, bool tiled, std::vector<std::uint8_t>& raw,
                            const std::string& where) {
  std::uint64_t* counts = nullptr;
  if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts) return;
  const std::uint64_t count = counts[index];
  // Segments of zero bytes or over 2^31 bytes are not checked. This bounds the raw buffer and
  // keeps the count within uInt for avail_in.
  if (count == 0 || count > (std::uint64_t(1) << 31)) return;
  raw.resize(static_cast<std::size_t>(count));
  const tmsize_t got = tiled ? TIFFReadRawTile(tif, index, raw.data(), tmsize_t(count))
                             : TIFFReadRawStrip(tif, index, raw.data(), tmsize_t(count));
  const std::string segment = std::string(tiled ? "tile " : "strip ") + std::to_string(index) + " of TIFF " + where;
  if (got < 0) throw ImageDecodeError("cannot read " + segment);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw ImageOutOfMemory("cannot start zlib");
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(got);
  std::uint8_t scratch[16384];
  int status = Z_OK;
  // Decoded output is discarded into scratch. The loop runs until the stream ends, fails, or needs
  // input that is not there.
  while (status == Z_OK) {
    z.next_out = scratch;
    z.avail_out = sizeof scratch;
    status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // the stream ends early
  }
  const std::string message = z.msg ? z.msg : "the stream ends early";
  inflateEnd(&z);
  // Anything short of Z_STREAM_END throws, whether the stream ended early, its data is damaged or
  // its checksum fails.
  if (status != Z_STREAM_END) throw ImageDecodeError("damaged deflate data in " + segment + ": " + message);
}

// Both deflate compression codes count. A missing tag defaults to no compression.
bool is_deflate(TIFF* tif) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  return compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
}

// Strips larger than this (decoded) are read scanline by scanline, so a page stored as one huge
// strip does not need its whole decoded size in memory.
constexpr tmsize_t kLargestStripRead = 16 << 20;
// The largest buffer a tile, a scanline or one of libtiff's own allocations may take: the samples
// of the largest image allowed, at 16 bits each.
constexpr std::uint64_t kLargestBuffer = 2 * kImageSampleLimit;

void check_buffer(tmsize_t bytes, const std::string& what) {
  if (static_cast<std::uint64_t>(bytes) <= kLargestBuffer) return;
  throw ImageResourceLimit(what + " of " + std::to_string(bytes) + " bytes exceeds the limit of " +
                           std::to_string(kLargestBuffer) + " bytes (possible decompression bomb)");
}

// Decodes rows one at a time with a single scanline buffer. With separate planes, each plane's
// rows are read 0 to height−1 in turn. Deflate strips are verified only after all rows are
// decoded.
void decode_scanlines(TIFF* tif, const Client& client, const std::string& where, std::uint32_t height, bool deflate,
                      std::vector<std::uint8_t>& raw, const Cancel& cancel) {
  const tmsize_t line_size = TIFFScanlineSize(tif);
  // The same kLargestBuffer cap that applies to tiles also applies to one scanline.
  if (line_size <= 0) fail(client, "TIFF " + where + " has an invalid scanline size");
  check_buffer(line_size, "TIFF " + where + " scanline");
  std::vector<std::uint8_t> line(static_cast<std::size_t>(line_size));
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const std::uint16_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
  for (std::uint16_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t row = 0; row < height; ++row) {
      if (TIFFReadScanline(tif, line.data(), row, plane) < 0) {
        fail(client, "cannot decode row " + std::to_string(row) + " of TIFF " + where);
      }
      check_errors(client);
      if ((row & 255) == 255) poll(cancel);
    }
  }
  if (deflate) {
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) verify_deflate_segment(tif, s, false, raw, where);
  }
}

void decode_directory(TIFF* tif, const Client& client, int page, const Cancel& cancel) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  const std::string where = "page " + std::to_string(page);
  // A missing width or height tag leaves 0 and lands here.
  if (width == 0 || height == 0) throw ImageDecodeError("TIFF " + where + " has no pixels");
  check_pixel_limit(width, height);
  std::uint16_t samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  // Counts every sample of the page, e.g. 1000 × 1000 × 4 = 4,000,000, against the sample limit
  // before any buffer is sized.
  check_sample_limit(std::uint64_t(width) * height * samples,
                     "TIFF " + where + " of " + std::to_string(samples) + " samples per pixel");
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> raw;
  const bool deflate = is_deflate(tif);
  // Every tile is decoded into one reused buffer of a single tile's size. Edge tiles are
  // full-sized too, which is why the size is checked rather than assumed to fit the image.
  if (TIFFIsTiled(tif)) {
    const tmsize_t tile_size = TIFFTileSize(tif);
    if (tile_size <= 0) fail(client, "TIFF " + where + " has an invalid tile size");
    check_buffer(tile_size, "TIFF " + where + " tile");  // tiles may be larger than the image
    buffer.resize(static_cast<std::size_t>(tile_size));
    const std::uint32_t tiles = TIFFNumberOfTiles(tif);
    for (std::uint32_t t = 0; t < tiles; ++t) {
      if (TIFFReadEncodedTile(tif, t, buffer.data(), tile_size) < 0) {
        fail(client, "cannot decode tile " + std::to_string(t) + " of TIFF " + where);
      }
      check_errors(client);
      if (deflate) verify_deflate_segment(tif, t, true, raw, where);
      if ((t & 15) == 15) poll(cancel);
    }
    return;
  }
  const tmsize_t strip_size = TIFFStripSize(tif);
  if (strip_size <= 0) fail(client, "TIFF " + where + " has an invalid strip size");
  // Strips whose decoded size exceeds 16 MiB take the scanline path.
  if (strip_size > kLargestStripRead) return decode_scanlines(tif, client, where, height, deflate, raw, cancel);
  buffer.resize(static_cast<std::size_t>(strip_size));
  std::uint32_t rows_per_strip = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // A zero or oversized value means the whole plane is one strip. For example, height 100 with 32
  // rows per strip gives 4 strips per plane.
  if (rows_per_strip == 0 || rows_per_strip > height) rows_per_strip = height;
  const std::uint32_t strips_per_plane = (height + rows_per_strip - 1) / rows_per_strip;
  const std::uint32_t strips = TIFFNumberOfStrips(tif);
  for (std::uint32_t s = 0; s < strips; ++s) {
    const tmsize_t got = TIFFReadEncodedStrip(tif, s, buffer.data(), strip_size);
    if (got < 0) fail(client, "cannot decode strip " + std::to_string(s) + " of TIFF " + where);
    check_errors(client);
    // Strip numbers restart per plane. With height 100, strip 3 starts at row 96 and holds min(32,
    // 100 − 96) = 4 rows, whose byte size TIFFVStripSize gives.
    const std::uint32_t first_row = (s % strips_per_plane) * rows_per_strip;
    // The inner min keeps the subtraction from wrapping when first_row lies past the height.
    const std::uint32_t rows = std::min(rows_per_strip, height - std::min(height, first_row));
    const tmsize_t expected = TIFFVStripSize(tif, rows);
    if (got < expected) {
      throw ImageDecodeError("short strip " + std::to_string(s) + " in TIFF " + where + ": " + std::to_string(got) +
                             " of " + std::to_string(expected) + " bytes");
    }
    if (deflate) verify_deflate_segment(tif, s, false, raw, where);
    if ((s & 15) == 15) poll(cancel);
  }
}

}  // namespace

void decode_tiff(ImageInput& input, const Cancel& cancel) {
  // read_proc reads from the input's current position, so libtiff must start at byte 0.
  input.seek(0);
  Client client{&input, {}};
  OptionsCloser options;
  TIFFOpenOptionsSetErrorHandlerExtR(options.opts, on_error, &client);
  TIFFOpenOptionsSetWarningHandlerExtR(options.opts, on_warning, &client);
  // libtiff refuses any single allocation above kLargestBuffer. The resulting message is one that
  // on_error maps to ImageOutOfMemory.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.opts, static_cast<tmsize_t>(kLargestBuffer));
  TiffCloser closer;
  // "m": no memory mapping; the input is read through the procedures above.
  closer.tif = TIFFClientOpenExt("image", "rm", &client, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                 map_proc, unmap_proc, options.opts);
  if (!closer.tif) fail(client, "cannot read the TIFF header");
  // Opening can succeed while a message has been captured.
  check_errors(client);
  int page = 1;
  // Decodes every directory in file order. TIFFReadDirectory returns 0 when there is no next
  // directory or it cannot read one, and the checks after it catch the second case.
  for (;;) {
    decode_directory(closer.tif, client, page, cancel);
    poll(cancel);
    if (!TIFFReadDirectory(closer.tif)) break;
    check_errors(client);
    ++page;
  }
  // Catches a message from the final TIFFReadDirectory that ended the loop.
  check_errors(client);
}

}  // namespace corvane::media::image_detail
