/*
 * Writes small image and DICOM files, byte by byte or through libjpeg, libpng, giflib, libtiff,
 * libwebp, OpenJPEG, libheif and GDCM, and damaged variants of them: truncated files, headers that
 * declare huge sizes, stray bytes and short pixel data. All pixel content comes from make_pixels,
 * a seeded gradient with noise, so the same arguments give the same pixels on every run. Some
 * writers return offsets, such as GIF frame data, the second MPO image or DICOM items, so tests
 * can damage exactly those bytes with fill_region, zero_region, random_region or
 * truncate_to_fraction. The PNM raw kinds, ICO and TGA are made by writing a PPM source and having
 * run_ffmpeg convert it. Every failure throws std::runtime_error through fail.
 */
#include "support/media_fixtures.h"

#include <gif_lib.h>
#include <libheif/heif.h>
#include <openjpeg.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <jpeglib.h>

#include "support/av_fixtures.h"

#include <gdcmDataSet.h>
#include <gdcmFileMetaInformation.h>
#include <gdcmImage.h>
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageWriter.h>
#include <gdcmReader.h>
#include <gdcmTrace.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

namespace corvane::testing {
namespace fs = std::filesystem;

namespace {

// Prefixes "media fixture: " so a failed test names where the error came from; [[noreturn]] lets
// non-void functions end with a call to it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("media fixture: " + what); }

// Row-major pixels, `channels` bytes each: a diagonal gradient with noise from a fixed seed.
Bytes make_pixels(int width, int height, int channels, std::uint32_t seed = 7) {
  // std::mt19937 has a fixed algorithm, so a given seed gives the same noise on every platform.
  // Callers pass distinct seeds per frame or page so the frames differ.
  std::mt19937 random(seed);
  Bytes pixels(std::size_t(width) * std::size_t(height) * std::size_t(channels));
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Averages a horizontal and a vertical ramp plus 60 per channel, e.g. width = height = 64,
        // x = 32, y = 0, c = 1: (127 + 0 + 60) / 2 = 93. The noise then adds 0 to 47, and & 0xFF
        // wraps sums above 255. std::max keeps a zero width or height from dividing by zero.
        const int base = (x * 255 / std::max(width, 1) + y * 255 / std::max(height, 1) + c * 60) / 2;
        pixels[i++] = static_cast<std::uint8_t>((base + int(random() % 48)) & 0xFF);
      }
    }
  }
  return pixels;
}

// Writes the low 16 bits of v, high byte first; higher bits are dropped by the uint8_t casts.
void put_be16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
// Big-endian 32-bit value built from two 16-bit halves, e.g. 0x12345678 becomes 12 34 56 78.
void put_be32(Bytes& b, std::uint32_t v) {
  put_be16(b, v >> 16);
  put_be16(b, v & 0xFFFF);
}
// Low 16 bits of v, low byte first.
void put_le16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
// Little-endian 32-bit value, e.g. 0x12345678 becomes 78 56 34 12.
void put_le32(Bytes& b, std::uint32_t v) {
  put_le16(b, v & 0xFFFF);
  put_le16(b, v >> 16);
}

}  // namespace

// Reads the whole file. istreambuf_iterator copies every byte, whitespace included, so binary
// content stays intact.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates any old content. The stream state is checked after the write, so both a failed open
// and a failed write throw.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

// Appends the low `bytes` bytes of value, least significant first.
void put_le(Bytes& b, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(std::uint8_t(value >> (8 * i)));
}

// A 40-byte BITMAPINFOHEADER: header size, width, height, one plane and the bit count (4 + 4 + 4 +
// 2 + 2 bytes), then 24 zero bytes for compression, image size, resolutions and colour counts.
void append_dib_header(Bytes& b, std::uint32_t width, std::uint32_t height, std::uint32_t bits) {
  put_le(b, 40, 4);
  put_le(b, width, 4);
  put_le(b, height, 4);
  put_le(b, 1, 2);
  put_le(b, bits, 2);
  put_le(b, 0, 24);
}

// Compresses make_pixels output at quality 90 into memory. jpeg_mem_dest lets libjpeg allocate the
// buffer, which is why it is copied out and released with std::free after the compressor is
// destroyed.
Bytes encode_jpeg(int width, int height, bool progressive, bool grayscale) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // The destination must be set before jpeg_start_compress; libjpeg grows `out` and sets
  // `out_size` as it writes.
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = grayscale ? 1 : 3;
  cinfo.in_color_space = grayscale ? JCS_GRAYSCALE : JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so the colour fields above have to be set first.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  // Replaces the default sequential scan script with a progressive one.
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const Bytes pixels = make_pixels(width, height, cinfo.input_components);
  const std::size_t stride = std::size_t(width) * std::size_t(cinfo.input_components);
  // One row per call; next_scanline advances after each row written, and each row starts stride
  // bytes further into the buffer.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // out_size is final only after jpeg_finish_compress, so the copy comes after it.
  Bytes bytes(out, out + out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

void write_jpeg(const fs::path& path, int width, int height, bool progressive) {
  write_bytes(path, encode_jpeg(width, height, progressive));
}

// Drops the last two bytes of libjpeg's output, which are the end-of-image marker, so the file
// ends right after the entropy-coded data.
void write_jpeg_without_end(const fs::path& path, int width, int height) {
  Bytes bytes = encode_jpeg(width, height);
  bytes.resize(bytes.size() - 2);
  write_bytes(path, bytes);
}

// Builds a multi-picture file: a full-size colour JPEG with an APP2 "MPF" segment spliced in after
// its first APP0 segment, followed directly by a half-size greyscale JPEG. Returns the size of the
// first part, which is the file offset where the second image starts.
std::uint64_t write_mpo(const fs::path& path, int width, int height) {
  const Bytes first = encode_jpeg(width, height);
  const Bytes second = encode_jpeg(width / 2, height / 2, false, true);
  // The APP2 segment goes after SOI and the JFIF APP0 segment.
  const std::size_t insert_at = 2 + 2 + (std::size_t(first[4]) << 8 | first[5]);
  // Three IFD entries: version, number of images and the MP entry table.
  constexpr std::uint32_t kEntries = 3;
  // Entry count (2) + 3 entries of 12 bytes + next-IFD offset (4) = 42 bytes.
  constexpr std::uint32_t kIfdSize = 2 + kEntries * 12 + 4;
  // Two MP entries of 16 bytes each, one per image.
  constexpr std::uint32_t kMpEntrySize = 16 * 2;
  // Big-endian TIFF header whose first IFD sits at offset 8, right after the header.
  Bytes tiff = {'M', 'M', 0, 42};
  put_be32(tiff, 8);
  put_be16(tiff, kEntries);
  // MPFVersion "0100", NumberOfImages 2, MPEntry pointing after the IFD.
  put_be16(tiff, 0xB000); put_be16(tiff, 7); put_be32(tiff, 4); tiff.insert(tiff.end(), {'0', '1', '0', '0'});
  // Type 4 (LONG), count 1, value 2: two images in the file.
  put_be16(tiff, 0xB001); put_be16(tiff, 4); put_be32(tiff, 1); put_be32(tiff, 2);
  // Type 7, 32 bytes, stored at TIFF offset 8 + 42 = 50, directly after the IFD.
  put_be16(tiff, 0xB002); put_be16(tiff, 7); put_be32(tiff, kMpEntrySize); put_be32(tiff, 8 + kIfdSize);
  // The next-IFD offset must follow the entries for kIfdSize to hold.
  put_be32(tiff, 0);  // no next IFD
  // 2 (length field) + 4 ("MPF\0") + 8 (TIFF header) + 42 (IFD) + 32 (MP entries) = 88 bytes,
  // counted from the length field as JPEG segment lengths are.
  const std::size_t segment_size = 2 + 4 + 8 + kIfdSize + kMpEntrySize;  // length field onwards
  // MP offsets count from the TIFF header: past insert_at come the 2-byte marker, the 2-byte
  // length and "MPF\0". With a 16-byte JFIF APP0, insert_at is 20 and tiff_start is 28.
  const std::size_t tiff_start = insert_at + 2 + 2 + 4;
  // The first image grows by the 2-byte marker and the 88-byte segment, so a 5000-byte JPEG
  // becomes 5090 bytes.
  const std::size_t first_size = first.size() + 2 + segment_size;
  // Entry 1: primary image (offset 0); entry 2: the second image, offset from the TIFF header.
  put_be32(tiff, 0x20030000); put_be32(tiff, std::uint32_t(first_size)); put_be32(tiff, 0); put_be32(tiff, 0);
  // Second entry: its size, then its offset relative to the TIFF header, e.g. 5090 - 28 = 5062.
  put_be32(tiff, 0x00020002); put_be32(tiff, std::uint32_t(second.size()));
  put_be32(tiff, std::uint32_t(first_size - tiff_start)); put_be32(tiff, 0);
  Bytes segment = {0xFF, 0xE2};
  put_be16(segment, std::uint32_t(segment_size));
  segment.insert(segment.end(), {'M', 'P', 'F', 0});
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  Bytes out(first.begin(), first.begin() + std::ptrdiff_t(insert_at));
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), first.begin() + std::ptrdiff_t(insert_at), first.end());
  // Confirms that the splice arithmetic matches the bytes actually written before the second image
  // is appended.
  if (out.size() != first_size) fail("MPO layout");
  out.insert(out.end(), second.begin(), second.end());
  write_bytes(path, out);
  return first_size;
}

// libpng reports errors by longjmp to the setjmp below, where the structs are destroyed, the file
// is closed and fail throws.
void write_png(const fs::path& path, int width, int height, bool interlaced) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fail("cannot write " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // This must run before any libpng call that can fail, because the jump lands here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    fail("libpng write");
  }
  png_init_io(png, file);
  // 8-bit RGB; `interlaced` picks Adam7 or none.
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const Bytes pixels = make_pixels(width, height, 3);
  // Row pointers into one contiguous buffer, width * 3 bytes apart; png_write_image writes every
  // row, in interlace passes when needed.
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) rows[std::size_t(y)] = const_cast<png_bytep>(pixels.data() + std::size_t(y) * std::size_t(width) * 3);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// Writes a GIF89a with a 256-colour global palette and `frames` full-screen frames, each with a
// graphics control extension. It then reads the file back and returns, for each frame, the offset
// of its first data sub-block.
std::vector<std::uint64_t> write_gif(const fs::path& path, int width, int height, int frames) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  if (!gif) fail("cannot write " + path.string());
  GifColorType colours[256];
  // Synthetic palette entries; i * 7 wraps modulo 256 in GifByteType.
  for (int i = 0; i < 256; ++i) colours[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 7)};
  ColorMapObject* map = GifMakeMapObject(256, colours);
  // GIF89a is needed for the graphics control extensions written below.
  EGifSetGifVersion(gif, true);
  // Colour resolution 8 and background index 0, with the global map built above.
  if (EGifPutScreenDesc(gif, width, height, 8, 0, map) == GIF_ERROR) fail("giflib screen");
  for (int f = 0; f < frames; ++f) {
    const GifByteType control[4] = {0x04, 10, 0, 0};  // keep the frame, 0.1 s
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    if (EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_ERROR) fail("giflib frame");
    // A different seed per frame, so the frames do not repeat.
    const Bytes pixels = make_pixels(width, height, 1, std::uint32_t(100 + f));
    for (int y = 0; y < height; ++y) {
      if (EGifPutLine(gif, const_cast<GifPixelType*>(pixels.data() + std::size_t(y) * std::size_t(width)), width) ==
          GIF_ERROR) {
        fail("giflib line");
      }
    }
  }
  GifFreeMapObject(map);
  if (EGifCloseFile(gif, &error) == GIF_ERROR) fail("giflib close");

  // Walk the blocks to find each frame's data.
  const Bytes b = read_bytes(path);
  // Offsets of each frame's first sub-block length byte, right after the LZW minimum code size.
  std::vector<std::uint64_t> offsets;
  // 13 = 6-byte signature + 7-byte logical screen descriptor. Byte 10 holds the packed fields.
  std::size_t at = 13;
  // With the global table flag set, the table is 3 * 2^(n + 1) bytes, e.g. n = 7 gives 768.
  if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
  // Each sub-block starts with its length byte, and a zero length ends the chain. b.at throws
  // rather than read past a file without a terminator.
  const auto skip_sub_blocks = [&] {
    while (b.at(at) != 0) at += std::size_t(b[at]) + 1;
    ++at;
  };
  // The walk stops at the trailer byte 0x3B or at the end of the file.
  while (at < b.size() && b[at] != 0x3B) {
    // Extension: introducer and label (2 bytes), then sub-blocks.
    if (b[at] == 0x21) {
      at += 2;
      skip_sub_blocks();
    } else if (b[at] == 0x2C) {
      // Image descriptor: separator plus 9 bytes, the last being the packed flags whose local
      // colour table size is decoded like the global one.
      const std::uint8_t flags = b.at(at + 9);
      at += 10;
      if (flags & 0x80) at += 3u << ((flags & 7) + 1);
      ++at;  // LZW minimum code size
      offsets.push_back(at);
      skip_sub_blocks();
    } else {
      // Any other block byte means the walk is out of step with the file, so the offsets would be
      // wrong.
      fail("unexpected GIF block");
    }
  }
  return offsets;
}

// Uncompressed bottom-up BMP with channels = bits / 8, so `bits` is 24 or 32 here. Rows are padded
// to 4 bytes, e.g. width 5 at 24 bits: (120 + 31) / 32 * 4 = 16 bytes, 15 of pixels and 1 of
// padding.
void write_bmp(const fs::path& path, int width, int height, int bits) {
  const int channels = bits / 8;
  const std::uint32_t stride = std::uint32_t((width * bits + 31) / 32 * 4);
  const std::uint32_t data_size = stride * std::uint32_t(height);
  Bytes b = {'B', 'M'};
  // File size = 14-byte file header + 40-byte info header + pixel data.
  put_le32(b, 14 + 40 + data_size);
  put_le32(b, 0);
  // Pixel data starts at 54, right after the headers, since there is no palette.
  put_le32(b, 14 + 40);
  put_le32(b, 40);
  put_le32(b, std::uint32_t(width));
  put_le32(b, std::uint32_t(height));
  put_le16(b, 1);
  put_le16(b, std::uint32_t(bits));
  put_le32(b, 0);  // BI_RGB
  put_le32(b, data_size);
  put_le32(b, 2835);
  put_le32(b, 2835);
  put_le32(b, 0);
  put_le32(b, 0);
  const Bytes pixels = make_pixels(width, height, channels);
  // A positive height means rows are stored last row first.
  for (int y = height - 1; y >= 0; --y) {  // bottom-up
    const auto* row = pixels.data() + std::size_t(y) * std::size_t(width) * std::size_t(channels);
    b.insert(b.end(), row, row + std::size_t(width) * std::size_t(channels));
    // Pads the row to stride with zero bytes.
    b.resize(b.size() + (stride - std::uint32_t(width * channels)), 0);
  }
  write_bytes(path, b);
}

// Run-length BMP with a 256-entry grey palette. Pixels are divided by 16 so runs form, e.g. a row
// of 35, 40, 47, 52 becomes indices 2, 2, 2, 3 and is written as (3, 2)(1, 3).
void write_bmp_rle8(const fs::path& path, int width, int height) {
  Bytes data;
  const Bytes pixels = make_pixels(width, height, 1);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels.data() + std::size_t(y) * std::size_t(width);
    for (int x = 0; x < width;) {
      // A run is capped at 255 because its count is stored in one byte.
      int run = 1;
      while (x + run < width && run < 255 && row[x + run] / 16 == row[x] / 16) ++run;
      data.push_back(std::uint8_t(run));
      data.push_back(std::uint8_t(row[x] / 16));
      x += run;
    }
    // The escape pair 0, 0 ends each row.
    data.insert(data.end(), {0, 0});  // end of line
  }
  data.insert(data.end(), {0, 1});  // end of bitmap
  Bytes b = {'B', 'M'};
  // Pixel data starts after both headers and the 1024-byte palette: 14 + 40 + 1024 = 1078.
  const std::uint32_t offset = 14 + 40 + 256 * 4;
  put_le32(b, offset + std::uint32_t(data.size()));
  put_le32(b, 0);
  put_le32(b, offset);
  put_le32(b, 40);
  put_le32(b, std::uint32_t(width));
  put_le32(b, std::uint32_t(height));
  put_le16(b, 1);
  put_le16(b, 8);
  put_le32(b, 1);  // BI_RLE8
  put_le32(b, std::uint32_t(data.size()));
  put_le32(b, 2835);
  put_le32(b, 2835);
  // Colours used: all 256 palette entries.
  put_le32(b, 256);
  put_le32(b, 0);
  // i * 0x010101 puts i in blue, green and red with a zero reserved byte, so entry i is grey level
  // i.
  for (int i = 0; i < 256; ++i) put_le32(b, std::uint32_t(i * 0x010101));
  b.insert(b.end(), data.begin(), data.end());
  write_bytes(path, b);
}

// "w8" makes libtiff write BigTIFF. Each page's tags are set anew and its rows written before
// TIFFWriteDirectory closes the page and starts the next.
void write_tiff(const fs::path& path, int width, int height, int pages, bool big_tiff, TiffCompression compression,
                int rows_per_strip) {
  TIFF* tif = TIFFOpen(path.c_str(), big_tiff ? "w8" : "w");
  if (!tif) fail("cannot write " + path.string());
  for (int page = 0; page < pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Taken as given, so a caller can have one strip per row, several rows or the whole image per
    // strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(rows_per_strip));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression == TiffCompression::NONE      ? COMPRESSION_NONE
                                           : compression == TiffCompression::LZW ? COMPRESSION_LZW
                                                                                 : COMPRESSION_ADOBE_DEFLATE);
    // Page tags are written only when there are several pages; a single-page file carries neither
    // tag.
    if (pages > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, std::uint16_t(page), std::uint16_t(pages));
    }
    // Seed 200 + page keeps the pages distinct.
    const Bytes pixels = make_pixels(width, height, 3, std::uint32_t(200 + page));
    for (int y = 0; y < height; ++y) {
      // Rows are written in order, as libtiff's strip writer needs when the data is compressed.
      if (TIFFWriteScanline(tif, const_cast<std::uint8_t*>(pixels.data() + std::size_t(y) * std::size_t(width) * 3),
                            std::uint32_t(y), 0) < 0) {
        fail("libtiff scanline");
      }
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

// Still images go through the one-call encoders, lossy at quality 80 or lossless, into a buffer
// freed with WebPFree. ANIMATED builds three frames 100 ms apart with WebPAnimEncoder.
void write_webp(const fs::path& path, int width, int height, WebpKind kind) {
  if (kind != WebpKind::ANIMATED) {
    const Bytes pixels = make_pixels(width, height, 3);
    std::uint8_t* out = nullptr;
    const std::size_t size = kind == WebpKind::LOSSY ? WebPEncodeRGB(pixels.data(), width, height, width * 3, 80, &out)
                                                     : WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &out);
    if (size == 0) fail("libwebp encode");
    write_bytes(path, Bytes(out, out + size));
    WebPFree(out);
    return;
  }
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.quality = 80;
  int timestamp = 0;
  for (int f = 0; f < 3; ++f) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = width;
    picture.height = height;
    // The RGB import below converts the rows into the picture's ARGB buffer.
    picture.use_argb = 1;
    const Bytes pixels = make_pixels(width, height, 3, std::uint32_t(300 + f));
    WebPPictureImportRGB(&picture, pixels.data(), width * 3);
    if (!WebPAnimEncoderAdd(encoder, &picture, timestamp, &config)) fail("libwebp animation frame");
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null frame at the final timestamp tells the encoder where the last frame ends, giving it 100
  // ms like the others.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(encoder, &data)) fail("libwebp animation");
  write_bytes(path, Bytes(data.bytes, data.bytes + data.size));
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
}

namespace {

// A PNG chunk: 4-byte length, type, data, then a CRC-32 over type and data only; `start` skips the
// length for that reason.
void put_png_chunk(Bytes& b, const char* type, const Bytes& data) {
  put_be32(b, std::uint32_t(data.size()));
  const std::size_t start = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  put_be32(b, std::uint32_t(crc32(0, b.data() + start, uInt(b.size() - start))));
}

}  // namespace

// Builds a minimal file of `format` whose header declares width by height while the file holds at
// most a few bytes of pixel data. Unknown formats throw.
Bytes bomb_header(const std::string& format, std::uint32_t width, std::uint32_t height) {
  Bytes b;
  if (format == "png") {
    b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // Bit depth 8, colour type 2 (RGB), default compression and filter, no interlace.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_png_chunk(b, "IHDR", ihdr);
    // A fixed, tiny IDAT, far shorter than the declared image needs.
    put_png_chunk(b, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    put_png_chunk(b, "IEND", {});
  } else if (format == "jpeg") {
    // Starts from a real 16 by 16 JPEG and patches the first SOF0 found. After the marker come the
    // length (2), precision (1), height (2) and width (2); only the low 16 bits of each size fit.
    b = encode_jpeg(16, 16);
    for (std::size_t i = 2; i + 9 < b.size(); ++i) {
      if (b[i] == 0xFF && b[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
        b[i + 5] = std::uint8_t(height >> 8);
        b[i + 6] = std::uint8_t(height);
        b[i + 7] = std::uint8_t(width >> 8);
        b[i + 8] = std::uint8_t(width);
        break;
      }
    }
  } else if (format == "gif") {
    // Logical screen descriptor with no colour table, zero background and aspect, then the trailer
    // right away: no frames at all.
    b = {'G', 'I', 'F', '8', '9', 'a'};
    put_le16(b, width);
    put_le16(b, height);
    b.insert(b.end(), {0, 0, 0, 0x3B});
  } else if (format == "bmp") {
    b = {'B', 'M'};
    // The file size counts 16 bytes of pixel data, appended below.
    put_le32(b, 14 + 40 + 16);
    put_le32(b, 0);
    put_le32(b, 14 + 40);
    put_le32(b, 40);
    put_le32(b, width);
    put_le32(b, height);
    put_le16(b, 1);
    put_le16(b, 24);
    // Compression, image size, resolutions and colour counts all zero.
    for (int i = 0; i < 6; ++i) put_le32(b, 0);
    b.resize(b.size() + 16, 0);
  } else if (format == "tiff") {
    // Little-endian TIFF whose single IFD at offset 8 holds two LONG entries, ImageWidth (256) and
    // ImageLength (257), and no next IFD.
    b = {'I', 'I', 42, 0};
    put_le32(b, 8);
    put_le16(b, 2);
    put_le16(b, 256); put_le16(b, 4); put_le32(b, 1); put_le32(b, width);
    put_le16(b, 257); put_le16(b, 4); put_le32(b, 1); put_le32(b, height);
    put_le32(b, 0);
  } else if (format == "webp") {
    b = {'R', 'I', 'F', 'F'};
    // RIFF size = "WEBP" (4) + VP8X chunk header (8) + 10 payload bytes = 22.
    put_le32(b, 4 + 8 + 10);
    b.insert(b.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'});
    put_le32(b, 10);
    put_le32(b, 0);  // flags and reserved
    // VP8X stores canvas width - 1 and height - 1 as 24-bit little-endian values, so only the low
    // 24 bits of each survive.
    const std::uint32_t w = width - 1, h = height - 1;
    b.insert(b.end(), {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16)});
    b.insert(b.end(), {std::uint8_t(h), std::uint8_t(h >> 8), std::uint8_t(h >> 16)});
  } else {
    fail("no bomb header for " + format);
  }
  return b;
}

namespace {

// GDCM's writers and filters keep reference-counted pointers to their input, so images live on
// the heap behind GDCM's own smart pointer.
gdcm::SmartPointer<gdcm::Image> make_dicom_image(int width, int height, int frames, bool eight_bit = false) {
  // A monochrome image, 2-D or 3-D when frames > 1, with 8-bit or 16-bit samples in explicit VR
  // little endian.
  gdcm::SmartPointer<gdcm::Image> pointer = new gdcm::Image;
  gdcm::Image& image = *pointer;
  image.SetNumberOfDimensions(frames > 1 ? 3 : 2);
  image.SetDimension(0, unsigned(width));
  image.SetDimension(1, unsigned(height));
  if (frames > 1) image.SetDimension(2, unsigned(frames));
  image.SetPixelFormat(eight_bit ? gdcm::PixelFormat::UINT8 : gdcm::PixelFormat::UINT16);
  image.SetPhotometricInterpretation(gdcm::PhotometricInterpretation::MONOCHROME2);
  image.SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
  // 16-bit samples take two bytes each, so the noise is twice as wide; its rows stack height *
  // frames.
  const Bytes noise = make_pixels(width * (eight_bit ? 1 : 2), height * frames, 1, 11);
  Bytes pixels(noise.size());
  // In 16-bit mode the second byte of each pair is the high byte, so masking it to 0x0F keeps
  // every sample below 4096.
  for (std::size_t i = 0; i + 1 < noise.size(); i += 2) {  // 12 significant bits
    pixels[i] = noise[i];
    pixels[i + 1] = eight_bit ? noise[i + 1] : noise[i + 1] & 0x0F;
  }
  // An odd-sized 8-bit buffer leaves the last byte outside the pair loop, so it is copied here.
  if (noise.size() % 2) pixels.back() = noise.back();
  // (7FE0,0010) is the Pixel Data element.
  gdcm::DataElement element(gdcm::Tag(0x7FE0, 0x0010));
  element.SetByteValue(reinterpret_cast<const char*>(pixels.data()), std::uint32_t(pixels.size()));
  image.SetDataElement(element);
  return pointer;
}

// Writes `image` through ImageWriter after adding the SOP Class UID element (0008,0016). Warnings
// are switched off for the whole process, not just this call.
void write_dicom_image(const fs::path& path, const gdcm::Image& image) {
  gdcm::Trace::WarningOff();  // GDCM notes the defaults it fills in on standard error
  gdcm::ImageWriter writer;
  writer.SetImage(image);
  writer.SetFileName(path.c_str());
  gdcm::DataSet& ds = writer.GetFile().GetDataSet();
  gdcm::DataElement sop_class(gdcm::Tag(0x0008, 0x0016));
  const std::string secondary_capture = "1.2.840.10008.5.1.4.1.1.7";
  sop_class.SetByteValue(secondary_capture.c_str(), std::uint32_t(secondary_capture.size()));
  sop_class.SetVR(gdcm::VR::UI);
  ds.Insert(sop_class);
  if (!writer.Write()) fail("GDCM cannot write " + path.string());
}

}  // namespace

// "explicit" writes the image as built; the other names re-encode it through
// ImageChangeTransferSyntax first. An unknown name throws before any file is written.
void write_dicom(const fs::path& path, int width, int height, int frames, const std::string& syntax) {
  // Baseline JPEG takes only 8-bit samples, so that syntax gets the 8-bit image.
  const bool eight_bit = syntax == "jpeg";
  const gdcm::SmartPointer<gdcm::Image> image = make_dicom_image(width, height, frames, eight_bit);
  if (syntax == "explicit") return write_dicom_image(path, *image);
  gdcm::ImageChangeTransferSyntax change;
  if (syntax == "jpeg") {
    change.SetTransferSyntax(gdcm::TransferSyntax::JPEGBaselineProcess1);
  } else if (syntax == "jpeg-lossless") {
    change.SetTransferSyntax(gdcm::TransferSyntax::JPEGLosslessProcess14_1);
  } else if (syntax == "jpegls") {
    change.SetTransferSyntax(gdcm::TransferSyntax::JPEGLSLossless);
  } else if (syntax == "j2k") {
    change.SetTransferSyntax(gdcm::TransferSyntax::JPEG2000Lossless);
  } else if (syntax == "rle") {
    change.SetTransferSyntax(gdcm::TransferSyntax::RLELossless);
  } else {
    fail("unknown transfer syntax " + syntax);
  }
  change.SetInput(*image);
  if (!change.Change()) fail("GDCM cannot encode " + syntax);
  write_dicom_image(path, change.GetOutput());
}

// Writes a DICOM file with a few identifying elements and no Pixel Data, through the plain Writer
// rather than ImageWriter.
void write_dicom_without_pixel_data(const fs::path& path) {
  gdcm::Writer writer;
  writer.SetFileName(path.c_str());
  gdcm::File& file = writer.GetFile();
  gdcm::DataSet& ds = file.GetDataSet();
  gdcm::UIDGenerator uids;
  const auto put = [&](std::uint16_t group, std::uint16_t element, gdcm::VR vr, std::string value) {
    // DICOM values must have even length: UIDs are padded with NUL, other VRs with a space.
    if (value.size() % 2) value += (vr == gdcm::VR::UI ? '\0' : ' ');
    gdcm::DataElement de(gdcm::Tag(group, element));
    de.SetVR(vr);
    de.SetByteValue(value.c_str(), std::uint32_t(value.size()));
    ds.Insert(de);
  };
  put(0x0008, 0x0016, gdcm::VR::UI, "1.2.840.10008.5.1.4.1.1.88.11");  // Basic Text SR
  // A freshly generated instance UID, so it differs from file to file.
  put(0x0008, 0x0018, gdcm::VR::UI, uids.Generate());
  put(0x0008, 0x0060, gdcm::VR::CS, "SR");
  put(0x0010, 0x0010, gdcm::VR::PN, "Test^Patient");
  // With no image to infer it from, the data set's transfer syntax is set here, and the writer is
  // asked to check and complete the meta information.
  file.GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
  writer.SetCheckFileMetaInformation(true);
  if (!writer.Write()) fail("GDCM cannot write " + path.string());
}

namespace {

// Rewrites a written file through GDCM's plain reader and writer after `edit` changed its data set.
template <class Edit>
void rewrite_dicom(const fs::path& path, Edit&& edit) {
  // Reads the file back, lets `edit` change it in place and writes the same File over the same
  // path. A failed read or write throws.
  gdcm::Reader reader;
  reader.SetFileName(path.c_str());
  if (!reader.Read()) fail("GDCM cannot read back " + path.string());
  edit(reader.GetFile());
  gdcm::Writer writer;
  writer.SetFileName(path.c_str());
  writer.SetFile(reader.GetFile());
  if (!writer.Write()) fail("GDCM cannot rewrite " + path.string());
}

}  // namespace

void write_dicom_short_pixel_data(const fs::path& path) {
  // 64 by 64, 2 frames, 16-bit: 16384 bytes of pixel data before the edit.
  write_dicom(path, 64, 64, 2);
  rewrite_dicom(path, [](gdcm::File& file) {
    gdcm::DataSet& ds = file.GetDataSet();
    // A copy of the element; Replace below puts the changed copy back into the data set.
    gdcm::DataElement pixels = ds.GetDataElement(gdcm::Tag(0x7FE0, 0x0010));
    const gdcm::ByteValue* value = pixels.GetByteValue();
    // Keeps the first half, 8192 bytes here: one frame's worth of the two declared.
    const std::string half(value->GetPointer(), value->GetLength() / 2);
    pixels.SetByteValue(half.data(), std::uint32_t(half.size()));
    ds.Replace(pixels);
  });
}

// Rewrites the meta header's transfer syntax UID to `uid` by editing the file's bytes directly.
void write_dicom_with_syntax_uid(const fs::path& path, const std::string& uid) {
  write_dicom(path, 32, 32, 1);
  // The data set stays explicit little endian; only the meta header's claim changes, and with it
  // the element's length and the group length (0002,0000).
  Bytes b = read_bytes(path);
  // UIDs are padded to even length with NUL.
  std::string padded = uid;
  if (padded.size() % 2) padded += '\0';
  const auto u16 = [&](std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; };
  std::size_t group_length_value = 0;
  // Group 0002 starts at 132, after the 128-byte preamble and "DICM", and the walk stops at the
  // first element of another group. Each element has a 2-byte group, 2-byte element, 2-byte VR and
  // then a 2-byte length, or 2 reserved bytes and a 4-byte length for OB, UN, SQ and UT.
  for (std::size_t at = 132; at + 8 <= b.size() && u16(at) == 0x0002;) {
    const std::uint32_t element = u16(at + 2);
    const std::string vr(b.begin() + std::ptrdiff_t(at + 4), b.begin() + std::ptrdiff_t(at + 6));
    const bool long_length = vr == "OB" || vr == "UN" || vr == "SQ" || vr == "UT";
    const std::size_t header = long_length ? 12 : 8;
    const std::size_t length = long_length ? u16(at + 8) | u16(at + 10) << 16 : u16(at + 6);
    // Remembers where the group length value lives so it can be corrected afterwards.
    if (element == 0x0000) group_length_value = at + 8;
    if (element == 0x0010) {
      // Signed size change, e.g. a 20-byte UID replaced by an 18-byte one gives -2.
      const std::ptrdiff_t change = std::ptrdiff_t(padded.size()) - std::ptrdiff_t(length);
      b.erase(b.begin() + std::ptrdiff_t(at + header), b.begin() + std::ptrdiff_t(at + header + length));
      b.insert(b.begin() + std::ptrdiff_t(at + header), padded.begin(), padded.end());
      // The transfer syntax element takes a 2-byte length, so only bytes 6 and 7 change.
      b[at + 6] = std::uint8_t(padded.size());
      b[at + 7] = std::uint8_t(padded.size() >> 8);
      if (group_length_value == 0) fail("no group length before the transfer syntax in " + path.string());
      // Adds the change to the stored group length, e.g. 196 with a change of -2 becomes 194, and
      // stores it little endian.
      const std::uint32_t group = std::uint32_t(std::ptrdiff_t(u16(group_length_value) | u16(group_length_value + 2) << 16) + change);
      for (int i = 0; i < 4; ++i) b[group_length_value + std::size_t(i)] = std::uint8_t(group >> (8 * i));
      write_bytes(path, b);
      return;
    }
    at += header + length;
  }
  fail("no transfer syntax UID in " + path.string());
}

// Finds encapsulated Pixel Data, meaning tag (7FE0,0010), VR OB, reserved bytes and undefined
// length, then walks its items. Returns each item's start and length, the basic offset table item
// first, and the offset of the sequence delimiter.
DicomItems dicom_pixel_items(const fs::path& path) {
  const Bytes b = read_bytes(path);
  const std::uint8_t header[] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto found = std::search(b.begin(), b.end(), std::begin(header), std::end(header));
  if (found == b.end()) fail("no encapsulated pixel data in " + path.string());
  DicomItems items;
  std::size_t at = std::size_t(found - b.begin()) + sizeof header;
  const auto u32 = [&](std::size_t i) {
    return std::uint32_t(b[i]) | std::uint32_t(b[i + 1]) << 8 | std::uint32_t(b[i + 2]) << 16 | std::uint32_t(b[i + 3]) << 24;
  };
  // Item and delimiter tags are read as little-endian 32-bit values, so (FFFE,E000) appears as
  // 0xE000FFFE.
  while (at + 8 <= b.size()) {
    if (u32(at) == 0xE0DDFFFEu) {
      items.delimiter = at;
      return items;
    }
    if (u32(at) != 0xE000FFFEu) fail("unexpected tag in the pixel data of " + path.string());
    items.starts.push_back(at);
    items.lengths.push_back(u32(at + 4));
    // Skips the 8-byte item header and the item's data to reach the next tag.
    at += 8 + items.lengths.back();
  }
  fail("no sequence delimiter in " + path.string());
}

// ---- Formats read by our own readers: PNM, ICO and CUR, TGA, PSD.

namespace {

// `runs`: every pixel repeated that many times along its row, so run-length coding pays.
void write_plain_ppm(const fs::path& path, int width, int height, int runs = 1) {
  // Binary P6 with maxval 255. With runs = n, each pixel copies the first pixel of its group of n
  // along the row: with n = 8, x = 0 to 7 all copy x = 0. With n = 1 every pixel copies itself.
  const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes b(head.begin(), head.end());
  const Bytes pixels = make_pixels(width, height, 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    const std::size_t x = i / 3 % std::size_t(width);
    const std::size_t from = i - 3 * (x % std::size_t(runs));
    b.insert(b.end(), pixels.begin() + std::ptrdiff_t(from), pixels.begin() + std::ptrdiff_t(from + 3));
  }
  write_bytes(path, b);
}

// Has ffmpeg convert our pixels into `path` with `args` (codec, pixel format, muxer).
void convert_with_ffmpeg(const fs::path& path, int width, int height, const std::vector<std::string>& args,
                         int runs = 1) {
  // The source PPM sits beside the target with an added suffix.
  const fs::path source = path.string() + ".source.ppm";
  write_plain_ppm(source, width, height, runs);
  // One video frame, so the image2 muxer writes a single file.
  std::vector<std::string> all = {"-i", source.string(), "-frames:v", "1"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(path.string());
  run_ffmpeg(all);
  // run_ffmpeg throws on failure, so the source is removed only after a successful conversion.
  fs::remove(source);
}

// PackBits: runs of three or more equal bytes repeated, the rest copied, 128 bytes at most each.
Bytes packbits(const std::uint8_t* row, std::size_t n) {
  // A run header is 257 - run, which is -(run - 1) as a signed byte: a run of 5 gives 252, a run
  // of 128 gives 129. A literal header is literal - 1.
  Bytes out;
  std::size_t i = 0;
  while (i < n) {
    // Runs stop at 128, the most one header can repeat.
    std::size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      out.push_back(std::uint8_t(257 - run));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    std::size_t literal = 0;
    // A literal stops before three equal bytes so they start a run, and at 128 bytes, the most one
    // header can copy.
    while (i + literal < n && literal < 128 &&
           !(i + literal + 2 < n && row[i + literal] == row[i + literal + 1] && row[i + literal] == row[i + literal + 2])) {
      ++literal;
    }
    out.push_back(std::uint8_t(literal - 1));
    out.insert(out.end(), row + i, row + i + literal);
    i += literal;
  }
  return out;
}

}  // namespace

// Kinds 1 to 3 are written here as plain-text P1, P2 and P3 with a comment line; kinds 4 to 7 are
// raw P4 to P7 made by ffmpeg. `sixteen_bits` matters only for kinds 5 and 6.
void write_pnm(const fs::path& path, int width, int height, int kind, bool sixteen_bits) {
  if (kind >= 1 && kind <= 3) {
    const int channels = kind == 3 ? 3 : 1;
    const Bytes pixels = make_pixels(width, height, channels);
    std::string text = "P" + std::to_string(kind) + "\n# written by the tests\n" + std::to_string(width) + " " +
                       std::to_string(height) + "\n";
    if (kind != 1) text += "255\n";
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      // P1 thresholds each value at 127 and has no maxval line. The other kinds write the numbers,
      // ending a line after each row of width * channels values.
      text += kind == 1 ? std::string(pixels[i] > 127 ? "1" : "0") : std::to_string(pixels[i]);
      text += (i + 1) % std::size_t(width * channels) == 0 ? "\n" : " ";
    }
    write_bytes(path, Bytes(text.begin(), text.end()));
    return;
  }
  // ffmpeg's encoder and pixel format for each raw kind.
  const char* codecs[] = {"pbm", "pgm", "ppm", "pam"};
  const char* formats[] = {"monob", sixteen_bits ? "gray16be" : "gray", sixteen_bits ? "rgb48be" : "rgb24", "rgba"};
  // Checked before the arrays are indexed with kind - 4.
  if (kind < 4 || kind > 7) fail("no PNM kind " + std::to_string(kind));
  const std::string codec = codecs[kind - 4];
  const std::string format = formats[kind - 4];
  convert_with_ffmpeg(path, width, height, {"-c:v", codec, "-pix_fmt", format, "-f", "image2"});
}

// ffmpeg's ico muxer writes one entry: PNG data as rgba, DIB entries as bgra, bgr24 or paletted.
void write_ico(const fs::path& path, int width, int height, IcoEntry entry) {
  const char* codec = entry == IcoEntry::PNG ? "png" : "bmp";
  const char* format = entry == IcoEntry::PNG ? "rgba" : entry == IcoEntry::DIB32 ? "bgra"
                                                       : entry == IcoEntry::DIB24 ? "bgr24" : "pal8";
  convert_with_ffmpeg(path, width, height, {"-c:v", codec, "-pix_fmt", format, "-f", "ico"});
}

// A two-entry cursor: a 32-bit DIB entry of width by height, then a PNG entry twice that size.
// Each entry has its own hotspot.
void write_cur(const fs::path& path, int width, int height) {
  Bytes dib;
  put_le32(dib, 40);
  put_le32(dib, std::uint32_t(width));
  // A cursor DIB declares twice its height, covering the colour image and the AND mask that
  // follows it.
  put_le32(dib, std::uint32_t(height * 2));
  put_le16(dib, 1);
  put_le16(dib, 32);
  for (int i = 0; i < 6; ++i) put_le32(dib, 0);
  const Bytes pixels = make_pixels(width, height, 4);
  dib.insert(dib.end(), pixels.begin(), pixels.end());
  // The mask has 1 bit per pixel with rows rounded to 4 bytes, e.g. width 16: (16 + 31) / 32 * 4 =
  // 4 bytes per row.
  dib.resize(dib.size() + std::size_t((width + 31) / 32 * 4 * height), 0);  // the mask: all shown

  const fs::path png_path = path.string() + ".entry.png";
  write_png(png_path, width * 2, height * 2);
  const Bytes png = read_bytes(png_path);
  fs::remove(png_path);

  Bytes b;
  // Reserved 0, type 2 (cursor), 2 entries.
  put_le16(b, 0);
  put_le16(b, 2);
  put_le16(b, 2);
  const auto entry = [&](int w, int h, std::uint32_t hot_x, std::uint32_t hot_y, std::size_t size, std::size_t at) {
    // Sizes are stored in one byte each, so 256 becomes 0. Colour count and reserved are 0.
    b.insert(b.end(), {std::uint8_t(w & 0xFF), std::uint8_t(h & 0xFF), 0, 0});
    put_le16(b, hot_x);
    put_le16(b, hot_y);
    put_le32(b, std::uint32_t(size));
    put_le32(b, std::uint32_t(at));
  };
  // Image data starts after the 6-byte directory header and two 16-byte entries, at byte 38.
  const std::size_t first = 6 + 2 * 16;
  entry(width, height, 3, 5, dib.size(), first);
  entry(width * 2, height * 2, 6, 10, png.size(), first + dib.size());
  b.insert(b.end(), dib.begin(), dib.end());
  b.insert(b.end(), png.begin(), png.end());
  write_bytes(path, b);
}

// Has ffmpeg write a TGA in the requested pixel format. With rle the source gets runs of 8 equal
// pixels so ffmpeg really run-length codes it.
void write_tga(const fs::path& path, int width, int height, TgaPixels pixels, bool rle) {
  const char* format = pixels == TgaPixels::RGB ? "bgr24" : pixels == TgaPixels::RGBA ? "bgra"
                                                          : pixels == TgaPixels::GREY ? "gray" : "pal8";
  // ffmpeg writes raw data where run-length coding would not make the file smaller.
  convert_with_ffmpeg(path, width, height,
                      {"-c:v", "targa", "-rle", rle ? "1" : "0", "-pix_fmt", format, "-f", "image2"}, rle ? 8 : 1);
  const Bytes b = read_bytes(path);
  // The 18-byte header's image type byte has bit 3 set only for run-length types; if it disagrees
  // with `rle`, ffmpeg wrote raw data instead.
  if (b.size() < 18 || ((b[2] & 8) != 0) != rle) fail("ffmpeg wrote another TGA type to " + path.string());
}

// Builds a PSD, or with `big` a PSB (version 2), with one image resource, an empty layer section
// and planar image data that is raw, PackBits per row or deflated whole.
void write_psd(const fs::path& path, int width, int height, int channels, PsdCompression compression, bool big) {
  Bytes b = {'8', 'B', 'P', 'S'};
  // Version 1 is PSD, 2 is PSB, followed by 6 reserved zero bytes.
  put_be16(b, big ? 2 : 1);
  b.resize(b.size() + 6, 0);
  put_be16(b, std::uint32_t(channels));
  put_be32(b, std::uint32_t(height));
  put_be32(b, std::uint32_t(width));
  put_be16(b, 8);
  // Colour mode 3 for three or more channels, else 1; extra channels after the third follow the
  // colour planes.
  put_be16(b, channels >= 3 ? 3 : 1);  // RGB or greyscale
  put_be32(b, 0);                      // no colour mode data
  // One image resource: a resolution block of 16 bytes.
  Bytes resource = {'8', 'B', 'I', 'M'};
  // Resource block: signature, ID, a Pascal name of length 0 padded to 2 bytes, a 4-byte size and
  // 16 data bytes, 28 bytes in all.
  put_be16(resource, 0x03ED);
  put_be16(resource, 0);  // empty name, padded
  put_be32(resource, 16);
  resource.resize(resource.size() + 16, 0);
  put_be32(b, std::uint32_t(resource.size()));
  b.insert(b.end(), resource.begin(), resource.end());
  // A layer and mask section of 8 bytes that says "no layers".
  if (big) put_be32(b, 0);
  // The section length is 8 bytes wide in PSB, hence the extra high word above. It is followed by
  // a zero layer-info length and a zero global-mask length.
  put_be32(b, 8);
  put_be32(b, 0);
  put_be32(b, 0);
  // The enum's value is written as the compression code.
  put_be16(b, std::uint32_t(compression));

  // Planar: every row of channel 0, then channel 1, ...
  const Bytes pixels = make_pixels(width, height, channels);
  // Interleaved to planar: with 3 channels and 100 pixels, byte i = 7 is channel 1 of pixel 2 and
  // goes to planar[102].
  Bytes planar(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::size_t c = i % std::size_t(channels);
    planar[c * std::size_t(width * height) + i / std::size_t(channels)] = pixels[i];
  }
  if (compression == PsdCompression::RAW) {
    b.insert(b.end(), planar.begin(), planar.end());
  } else if (compression == PsdCompression::RLE) {
    Bytes counts, rows;
    // Each channel's rows are packed separately. All byte counts, 2 bytes each in PSD and 4 in
    // PSB, come before all packed rows.
    for (int row = 0; row < channels * height; ++row) {
      const Bytes packed = packbits(planar.data() + std::size_t(row) * std::size_t(width), std::size_t(width));
      if (big) {
        put_be32(counts, std::uint32_t(packed.size()));
      } else {
        put_be16(counts, std::uint32_t(packed.size()));
      }
      rows.insert(rows.end(), packed.begin(), packed.end());
    }
    b.insert(b.end(), counts.begin(), counts.end());
    b.insert(b.end(), rows.begin(), rows.end());
  } else {
    // The whole planar buffer is deflated in one call; `size` comes back as the compressed length.
    uLongf size = compressBound(uLong(planar.size()));
    Bytes packed(size);
    if (compress(packed.data(), &size, planar.data(), uLong(planar.size())) != Z_OK) fail("zlib");
    b.insert(b.end(), packed.begin(), packed.begin() + std::ptrdiff_t(size));
  }
  write_bytes(path, b);
}

// Keeps the given fraction of the file, rounded down, e.g. 1000 bytes at 0.5 leaves 500.
void truncate_to_fraction(const fs::path& path, double fraction) {
  fs::resize_file(path, std::uintmax_t(double(fs::file_size(path)) * fraction));
}

// Overwrites `length` bytes from `offset` with `value`; a region running past the end throws
// before anything is written.
void fill_region(const fs::path& path, std::uint64_t offset, std::uint64_t length, std::uint8_t value) {
  Bytes b = read_bytes(path);
  if (offset + length > b.size()) fail("region outside " + path.string());
  std::fill_n(b.begin() + std::ptrdiff_t(offset), length, value);
  write_bytes(path, b);
}

void zero_region(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  fill_region(path, offset, length, 0);
}

// The seed comes before the length here; the same seed gives the same bytes. Out-of-range regions
// throw as in fill_region.
void random_region(const fs::path& path, std::uint64_t offset, std::uint32_t seed, std::uint64_t length) {
  Bytes b = read_bytes(path);
  if (offset + length > b.size()) fail("region outside " + path.string());
  std::mt19937 random(seed);
  for (std::uint64_t i = 0; i < length; ++i) b[offset + i] = std::uint8_t(random());
  write_bytes(path, b);
}

// ---- JPEG 2000, HEIF/AVIF, APNG and stray JPEG bytes ----

void write_jpeg2000(const fs::path& path, int width, int height, bool jp2, int tile) {
  // Three 8-bit sRGB components at full resolution, encoded lossy at 8:1 in one layer with the
  // colour transform on. `jp2` chooses the boxed JP2 file over a bare codestream, and `tile` > 0
  // turns on square tiles of that size.
  constexpr int kChannels = 3;
  const Bytes pixels = make_pixels(width, height, kChannels);
  opj_image_cmptparm_t parameters[kChannels] = {};
  for (auto& p : parameters) {
    p.dx = p.dy = 1;
    p.w = OPJ_UINT32(width);
    p.h = OPJ_UINT32(height);
    p.prec = 8;
  }
  opj_image_t* image = opj_image_create(kChannels, parameters, OPJ_CLRSPC_SRGB);
  if (!image) fail("cannot create a JPEG 2000 image");
  // Sets the image area explicitly to width by height.
  image->x1 = OPJ_UINT32(width);
  image->y1 = OPJ_UINT32(height);
  for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height); ++i) {
    // OpenJPEG holds one plane per component, so the interleaved pixels are split up.
    for (int c = 0; c < kChannels; ++c) image->comps[c].data[i] = pixels[i * kChannels + std::size_t(c)];
  }
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.tcp_numlayers = 1;
  cp.tcp_rates[0] = 8;  // lossy, 8:1
  cp.cp_disto_alloc = 1;
  cp.tcp_mct = 1;
  if (tile > 0) {
    cp.tile_size_on = OPJ_TRUE;
    cp.cp_tdx = tile;
    cp.cp_tdy = tile;
  }
  opj_codec_t* codec = opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_stream_t* stream = nullptr;
  // Each step runs only if the ones before succeeded, and the cleanup below runs either way before
  // a failure throws.
  bool ok = codec && opj_setup_encoder(codec, &cp, image);
  if (ok) stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  ok = ok && stream && opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
       opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  if (codec) opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) fail("cannot write " + path.string());
}

// Only the start of a codestream: SOC and a SIZ segment with zero image and tile offsets, with no
// tiles after it. Lsiz = 2 (Lsiz) + 2 (Rsiz) + 8 * 4 (sizes and offsets) + 2 (Csiz) + 3 per
// component.
Bytes jpeg2000_header(std::uint32_t width, std::uint32_t height, std::uint16_t components, std::uint32_t tile) {
  Bytes b = {0xFF, 0x4F, 0xFF, 0x51};
  put_be16(b, 38 + 3 * std::uint32_t(components));
  put_be16(b, 0);  // Rsiz
  put_be32(b, width);
  put_be32(b, height);
  put_be32(b, 0);
  put_be32(b, 0);
  put_be32(b, tile);
  put_be32(b, tile);
  put_be32(b, 0);
  put_be32(b, 0);
  put_be16(b, components);
  // Per component: Ssiz 7, 8-bit unsigned samples coded as precision minus one, and subsampling of
  // 1 in both directions.
  for (std::uint16_t c = 0; c < components; ++c) b.insert(b.end(), {7, 1, 1});
  return b;
}

void write_heif(const fs::path& path, int width, int height, HeifCodec codec) {
  // The static initialiser runs heif_init once per process; later calls reuse its result.
  static const bool initialised = [] { return heif_init(nullptr).code == heif_error_Ok; }();
  if (!initialised) fail("cannot initialise libheif");
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  std::string error;
  // Records only the first error and reports whether none has happened yet, so each later step is
  // skipped once one fails.
  const auto check = [&](const heif_error& e, const char* what) {
    if (e.code != heif_error_Ok && error.empty()) error = std::string(what) + ": " + e.message;
    return error.empty();
  };
  if (check(heif_context_get_encoder_for_format(
                ctx, codec == HeifCodec::HEVC ? heif_compression_HEVC : heif_compression_AV1, &encoder),
            "encoder")) {
    // Turns off the encoder's own logging and sets lossy quality 60.
    heif_encoder_set_logging_level(encoder, 0);
    heif_encoder_set_lossy_quality(encoder, 60);
    // Fast settings where the encoder has them; their absence is no fault.
    (void)heif_encoder_set_parameter_integer(encoder, "speed", 8);
    (void)heif_encoder_set_parameter_string(encoder, "preset", "ultrafast");
  }
  // Interleaved 8-bit RGB in a single plane.
  if (error.empty() &&
      check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image), "image") &&
      check(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8), "plane")) {
    int stride = 0;
    // The plane's stride can be wider than width * 3, so rows are copied one at a time.
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const Bytes pixels = make_pixels(width, height, 3);
    for (int y = 0; y < height; ++y) {
      std::memcpy(plane + std::size_t(y) * std::size_t(stride), pixels.data() + std::size_t(y) * std::size_t(width) * 3,
                  std::size_t(width) * 3);
    }
    // Null options use libheif's defaults; the file is written only if encoding succeeded.
    if (check(heif_context_encode_image(ctx, image, encoder, nullptr, nullptr), "encode")) {
      check(heif_context_write_to_file(ctx, path.c_str()), "write");
    }
  }
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(ctx);
  if (!error.empty()) fail("cannot write " + path.string() + ": " + error);
}

namespace {

// Filter type 0 rows of RGB pixels, deflated.
Bytes deflate_rows(int width, int height, std::uint32_t seed) {
  // Each row gets filter byte 0 (None) and is then deflated at level 6; the buffer is cut to the
  // compressed size.
  const Bytes pixels = make_pixels(width, height, 3, seed);
  Bytes raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    const auto row = pixels.begin() + std::ptrdiff_t(std::size_t(y) * std::size_t(width) * 3);
    raw.insert(raw.end(), row, row + std::ptrdiff_t(width) * 3);
  }
  uLongf size = compressBound(uLong(raw.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), uLong(raw.size()), 6) != Z_OK) fail("cannot deflate");
  out.resize(size);
  return out;
}

// fcTL data: sequence number, frame size and offset, a delay of 1/10 s, disposal 0 and blend 0.
Bytes frame_control(std::uint32_t sequence, int width, int height, int x, int y) {
  Bytes b;
  put_be32(b, sequence);
  put_be32(b, std::uint32_t(width));
  put_be32(b, std::uint32_t(height));
  put_be32(b, std::uint32_t(x));
  put_be32(b, std::uint32_t(y));
  put_be16(b, 1);  // delay 1/10 s
  put_be16(b, 10);
  b.insert(b.end(), {0, 0});  // dispose none, blend source
  return b;
}

}  // namespace

// Writes an APNG whose IDAT is frame 1, because an fcTL comes before it. Frames 2 to `frames` are
// half-size at a quarter offset, each split into two fdAT chunks. fcTL and fdAT share one rising
// sequence: for 3 frames it is fcTL 0, fcTL 1, fdAT 2, fdAT 3, fcTL 4, fdAT 5, fdAT 6.
void write_apng(const fs::path& path, int width, int height, int frames, int broken_frame) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(ihdr, std::uint32_t(width));
  put_be32(ihdr, std::uint32_t(height));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  put_png_chunk(b, "IHDR", ihdr);
  Bytes actl;
  put_be32(actl, std::uint32_t(frames));
  // A play count of 0 means loop for ever.
  put_be32(actl, 0);  // loop for ever
  put_png_chunk(b, "acTL", actl);
  std::uint32_t sequence = 0;
  put_png_chunk(b, "fcTL", frame_control(sequence++, width, height, 0, 0));
  put_png_chunk(b, "IDAT", deflate_rows(width, height, 1));
  for (int f = 2; f <= frames; ++f) {
    // std::max keeps the frame at least 1 by 1 for tiny images.
    const int w = std::max(1, width / 2), h = std::max(1, height / 2);
    put_png_chunk(b, "fcTL", frame_control(sequence++, w, h, width / 4, height / 4));
    Bytes data = deflate_rows(w, h, std::uint32_t(f));
    // The frame numbered `broken_frame` keeps half its deflated data; values outside 2 to `frames`
    // break no frame.
    if (f == broken_frame) data.resize(data.size() / 2);
    const std::size_t half = data.size() / 2;
    // Both halves become fdAT chunks, each with its own sequence number ahead of its data.
    for (const auto& [from, to] : {std::pair{std::size_t(0), half}, std::pair{half, data.size()}}) {
      Bytes fdat;
      put_be32(fdat, sequence++);
      fdat.insert(fdat.end(), data.begin() + std::ptrdiff_t(from), data.begin() + std::ptrdiff_t(to));
      put_png_chunk(b, "fdAT", fdat);
    }
  }
  put_png_chunk(b, "IEND", {});
  write_bytes(path, b);
}

// Inserts `count` bytes before the first 0xFF `marker` pair after SOI. The bytes cycle through
// 0x10 to 0x4F, so none of them is 0xFF and none starts a marker. Throws if the marker is not
// found.
Bytes jpeg_with_stray_bytes(const Bytes& jpeg, std::uint8_t marker, std::size_t count) {
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) {
      Bytes out(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(i));
      for (std::size_t k = 0; k < count; ++k) out.push_back(std::uint8_t(0x10 + k % 64));
      out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(i), jpeg.end());
      return out;
    }
  }
  fail("no marker to put stray bytes before");
}

}  // namespace corvane::testing
