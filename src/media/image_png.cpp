// PNG identification from the IHDR chunk, a chunk walk that checks every CRC and the end chunk,
// and a row-by-row decode through libpng (interlaced images pass by pass over one row buffer).
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "media/image_input.h"

namespace corvane::media::image_detail {

std::optional<ImageIdentity> identify_png(const ImageInput& input) {
  std::uint8_t b[8 + 8 + 13];
  if (input.read_at(0, b, sizeof b) != sizeof b) return std::nullopt;
  if (be32(b + 8) != 13 || std::memcmp(b + 12, "IHDR", 4) != 0) return std::nullopt;
  const std::uint64_t width = be32(b + 16);
  const std::uint64_t height = be32(b + 20);
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return std::nullopt;
  check_pixel_limit(width, height);
  return ImageIdentity{"PNG", width, height};
}

namespace {

std::string chunk_name(const std::uint8_t* type) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(type[i]);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

// Walks the chunks from the signature to IEND, checking lengths and CRCs without inflating.
void verify_chunks(const ImageInput& input) {
  std::uint64_t at = 8;
  std::vector<std::uint8_t> buffer(64 * 1024);
  bool first = true;
  for (;;) {
    std::uint8_t head[8];
    if (input.read_at(at, head, 8) != 8) throw ImageDecodeError("PNG file is truncated: no IEND chunk");
    const std::uint64_t length = be32(head);
    if (length > 0x7FFFFFFF) throw ImageDecodeError("PNG chunk " + chunk_name(head + 4) + " has an invalid length");
    if (first && std::memcmp(head + 4, "IHDR", 4) != 0) throw ImageDecodeError("PNG file does not start with IHDR");
    first = false;
    uLong crc = crc32(0L, head + 4, 4);
    std::uint64_t left = length;
    std::uint64_t pos = at + 8;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (input.read_at(pos, buffer.data(), want) != want) {
        throw ImageDecodeError("PNG file is truncated inside chunk " + chunk_name(head + 4));
      }
      crc = crc32(crc, buffer.data(), static_cast<uInt>(want));
      left -= want;
      pos += want;
    }
    std::uint8_t stored[4];
    if (input.read_at(pos, stored, 4) != 4) {
      throw ImageDecodeError("PNG file is truncated inside chunk " + chunk_name(head + 4));
    }
    if (be32(stored) != static_cast<std::uint32_t>(crc)) {
      throw ImageDecodeError("CRC error in PNG chunk " + chunk_name(head + 4));
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) return;
    at = pos + 4;
  }
}

struct ErrorState {
  std::string message;
  bool out_of_memory = false;
};

void on_error(png_structp png, png_const_charp text) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  state->message = text ? text : "PNG decode error";
  state->out_of_memory = state->message.find("emory") != std::string::npos;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_data(png_structp png, png_bytep dst, size_t count) {
  auto* input = static_cast<ImageInput*>(png_get_io_ptr(png));
  if (input->read(dst, count) != count) png_error(png, "Read Error: PNG file is truncated");
}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ErrorState err;
  ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

template <class Call>
auto guarded(Reader& r, Call&& call) -> decltype(call()) {
  if (setjmp(png_jmpbuf(r.png)) != 0) {
    if (r.err.out_of_memory) throw ImageOutOfMemory(r.err.message);
    throw ImageDecodeError(r.err.message);
  }
  return call();
}

}  // namespace

void decode_png(ImageInput& input, const Cancel& cancel) {
  verify_chunks(input);
  poll(cancel);
  input.seek(8);
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.err, on_error, on_warning);
  if (!r.png) throw ImageOutOfMemory("cannot create the PNG reader");
  r.info = png_create_info_struct(r.png);
  if (!r.info) throw ImageOutOfMemory("cannot create the PNG reader");
  png_set_read_fn(r.png, &input, read_data);
  png_set_sig_bytes(r.png, 8);
  // Our own pixel limit applies instead of the library's dimension limits.
  png_set_user_limits(r.png, 0x7FFFFFFF, 0x7FFFFFFF);
  guarded(r, [&] { png_read_info(r.png, r.info); });
  check_pixel_limit(png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info));
  const int passes = guarded(r, [&] {
    const int n = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    return n;
  });
  const png_uint_32 height = png_get_image_height(r.png, r.info);
  std::vector<png_byte> row(png_get_rowbytes(r.png, r.info));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      guarded(r, [&] { png_read_row(r.png, row.data(), nullptr); });
      if ((y & 255) == 255) poll(cancel);
    }
  }
  guarded(r, [&] { png_read_end(r.png, nullptr); });
}

}  // namespace corvane::media::image_detail
