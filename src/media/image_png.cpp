// PNG identification from the IHDR chunk, a chunk walk that checks every CRC and the end chunk,
// and a row-by-row decode through libpng (interlaced images pass by pass over one row buffer).
// libpng knows nothing of animation, so every further frame of an animated PNG is decoded as a
// PNG of its own, put together from the frame's control chunk and data chunks.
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

// Where a chunk lies: the offset of its length field and its data length.
struct ChunkRef {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// One frame of an animation, from its fcTL chunk, with the fdAT chunks that carry its data.
struct Frame {
  std::uint32_t width = 0, height = 0, x = 0, y = 0;
  std::uint8_t dispose = 0, blend = 0;
  bool is_default = false;  // the frame is the IDAT image
  std::vector<ChunkRef> data;
};

// What the chunk walk finds: the chunks a frame needs besides its data (IHDR, PLTE, tRNS) and,
// for an animated PNG (acTL before the first IDAT), its frames.
struct Layout {
  std::uint32_t width = 0, height = 0;
  std::uint8_t ihdr[13] = {};
  std::vector<ChunkRef> palette;
  bool animated = false;
  std::uint32_t declared_frames = 0;
  std::vector<Frame> frames;
  std::string animation_error;  // the first fault of the animation chunks
};

// Walks the chunks from the signature to IEND, checking lengths and CRCs without inflating, and
// collects the animation's chunks.
Layout verify_chunks(const ImageInput& input) {
  Layout layout;
  std::uint64_t at = 8;
  std::vector<std::uint8_t> buffer(64 * 1024);
  bool first = true;
  bool seen_idat = false;
  std::uint32_t sequence = 0;
  const auto animation_fault = [&](const std::string& text) {
    if (layout.animation_error.empty()) layout.animation_error = text;
  };
  // Reads the first bytes of the chunk at `at` (its data) for the fields the walk needs.
  const auto read_data = [&](std::uint64_t chunk, std::uint8_t* dst, std::size_t count) {
    if (input.read_at(chunk + 8, dst, count) != count) throw ImageDecodeError("PNG file is truncated");
  };
  const auto check_sequence = [&](const std::uint8_t* p, const std::string& name) {
    if (be32(p) != sequence) {
      animation_fault("APNG chunk " + name + " is out of order: sequence number " + std::to_string(be32(p)) +
                      ", expected " + std::to_string(sequence));
    }
    ++sequence;
  };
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
    const std::string name = chunk_name(head + 4);
    const ChunkRef chunk{at, static_cast<std::uint32_t>(length)};
    if (name == "IHDR" && length == 13) {
      read_data(at, layout.ihdr, 13);
      layout.width = be32(layout.ihdr);
      layout.height = be32(layout.ihdr + 4);
    } else if ((name == "PLTE" || name == "tRNS") && !seen_idat) {
      layout.palette.push_back(chunk);
    } else if (name == "acTL" && !seen_idat && !layout.animated) {
      std::uint8_t b[8];
      if (length != 8) throw ImageDecodeError("APNG chunk acTL has an invalid length");
      read_data(at, b, 8);
      layout.animated = true;
      layout.declared_frames = be32(b);
    } else if (name == "fcTL") {
      std::uint8_t b[26];
      if (length != 26) {
        animation_fault("APNG chunk fcTL has an invalid length");
      } else {
        read_data(at, b, 26);
        check_sequence(b, name);
        Frame frame;
        frame.width = be32(b + 4);
        frame.height = be32(b + 8);
        frame.x = be32(b + 12);
        frame.y = be32(b + 16);
        frame.dispose = b[24];
        frame.blend = b[25];
        frame.is_default = !seen_idat;
        layout.frames.push_back(std::move(frame));
      }
    } else if (name == "fdAT") {
      std::uint8_t b[4];
      if (length < 4) {
        animation_fault("APNG chunk fdAT has an invalid length");
      } else {
        read_data(at, b, 4);
        check_sequence(b, name);
        if (layout.frames.empty() || layout.frames.back().is_default) {
          animation_fault("APNG chunk fdAT belongs to no frame");
        } else {
          layout.frames.back().data.push_back(chunk);
        }
      }
    } else if (name == "IDAT") {
      seen_idat = true;
    }
    if (name == "IEND") return layout;
    at = pos + 4;
  }
}

// Checks what the frames' control chunks say against the image, before any frame is decoded.
void verify_animation(const Layout& layout) {
  if (!layout.animation_error.empty()) throw ImageDecodeError(layout.animation_error);
  if (layout.frames.size() != layout.declared_frames) {
    throw ImageDecodeError("APNG declares " + std::to_string(layout.declared_frames) + " frames but holds " +
                           std::to_string(layout.frames.size()));
  }
  int number = 0;
  for (const Frame& f : layout.frames) {
    const std::string which = "APNG frame " + std::to_string(++number);
    if (f.width == 0 || f.height == 0 || std::uint64_t(f.x) + f.width > layout.width ||
        std::uint64_t(f.y) + f.height > layout.height) {
      throw ImageDecodeError(which + " lies outside the image");
    }
    if (f.is_default && (f.x != 0 || f.y != 0 || f.width != layout.width || f.height != layout.height)) {
      throw ImageDecodeError(which + " is the default image but differs from its size");
    }
    if (f.dispose > 2 || f.blend > 1) throw ImageDecodeError(which + " has an invalid dispose or blend operation");
    if (!f.is_default && f.data.empty()) throw ImageDecodeError(which + " has no image data");
  }
}

// A PNG stream put together from pieces: bytes of its own and ranges of the file, read in order.
class PngStream {
 public:
  explicit PngStream(const ImageInput& input) : input_(input) {}

  void add_bytes(std::vector<std::uint8_t> bytes) {
    const std::uint64_t length = bytes.size();
    owned_.push_back(std::move(bytes));
    pieces_.push_back({owned_.size() - 1, 0, length});
  }
  void add_file_range(std::uint64_t offset, std::uint64_t length) { pieces_.push_back({kFromFile, offset, length}); }

  std::size_t read(std::uint8_t* dst, std::size_t count) {
    std::size_t done = 0;
    while (done < count && current_ < pieces_.size()) {
      const Piece& p = pieces_[current_];
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, p.length - within_));
      if (p.owned == kFromFile) {
        if (input_.read_at(p.offset + within_, dst + done, n) != n) return done;
      } else {
        std::memcpy(dst + done, owned_[p.owned].data() + within_, n);
      }
      done += n;
      within_ += n;
      if (within_ == p.length) {
        ++current_;
        within_ = 0;
      }
    }
    return done;
  }

 private:
  static constexpr std::size_t kFromFile = std::size_t(-1);
  struct Piece {
    std::size_t owned;  // index into owned_, or kFromFile
    std::uint64_t offset;
    std::uint64_t length;
  };
  const ImageInput& input_;
  std::vector<std::vector<std::uint8_t>> owned_;
  std::vector<Piece> pieces_;
  std::size_t current_ = 0;
  std::uint64_t within_ = 0;
};

std::vector<std::uint8_t> make_chunk(const char* type, const std::uint8_t* data, std::uint32_t length) {
  std::vector<std::uint8_t> chunk(12 + std::size_t(length));
  chunk[0] = std::uint8_t(length >> 24);
  chunk[1] = std::uint8_t(length >> 16);
  chunk[2] = std::uint8_t(length >> 8);
  chunk[3] = std::uint8_t(length);
  std::memcpy(chunk.data() + 4, type, 4);
  if (length > 0) std::memcpy(chunk.data() + 8, data, length);
  const uLong crc = crc32(0L, chunk.data() + 4, 4 + length);
  for (int i = 0; i < 4; ++i) chunk[8 + length + std::size_t(i)] = std::uint8_t(crc >> (24 - 8 * i));
  return chunk;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// The frame as a PNG of its own (after the signature, as the reader expects): the IHDR with the
// frame's size, the palette chunks, each fdAT as an IDAT (their CRCs were checked by the walk;
// these carry none), IEND. Nothing of the frame's data is copied: the stream reads it from the file.
void build_frame_stream(PngStream& stream, const Layout& layout, const Frame& frame) {
  std::uint8_t ihdr[13];
  std::memcpy(ihdr, layout.ihdr, 13);
  put_be32(ihdr, frame.width);
  put_be32(ihdr + 4, frame.height);
  stream.add_bytes(make_chunk("IHDR", ihdr, 13));
  for (const ChunkRef& c : layout.palette) stream.add_file_range(c.offset, 12 + std::uint64_t(c.length));
  for (const ChunkRef& c : frame.data) {
    std::vector<std::uint8_t> idat = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
    put_be32(idat.data(), c.length - 4);
    stream.add_bytes(std::move(idat));
    stream.add_file_range(c.offset + 12, c.length - 4);
    stream.add_bytes({0, 0, 0, 0});
  }
  stream.add_bytes(make_chunk("IEND", nullptr, 0));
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
  auto* stream = static_cast<PngStream*>(png_get_io_ptr(png));
  if (stream->read(dst, count) != count) png_error(png, "Read Error: PNG file is truncated");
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

// Decodes the PNG `stream` holds (after its signature) row by row. `checked_crcs`: the walk has
// checked every CRC, the stream's own IDAT chunks carry none.
void decode_stream(PngStream& stream, bool checked_crcs, const Cancel& cancel) {
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.err, on_error, on_warning);
  if (!r.png) throw ImageOutOfMemory("cannot create the PNG reader");
  r.info = png_create_info_struct(r.png);
  if (!r.info) throw ImageOutOfMemory("cannot create the PNG reader");
  png_set_read_fn(r.png, &stream, read_data);
  png_set_sig_bytes(r.png, 8);
  if (checked_crcs) png_set_crc_action(r.png, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT);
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

}  // namespace

void decode_png(ImageInput& input, const Cancel& cancel) {
  const Layout layout = verify_chunks(input);
  if (layout.animated) verify_animation(layout);
  poll(cancel);
  {
    PngStream stream(input);
    stream.add_file_range(8, input.size() - 8);
    decode_stream(stream, false, cancel);
  }
  if (!layout.animated) return;
  int number = 0;
  for (const Frame& frame : layout.frames) {
    ++number;
    if (frame.is_default) continue;  // decoded above
    poll(cancel);
    check_pixel_limit(frame.width, frame.height);
    PngStream stream(input);
    build_frame_stream(stream, layout, frame);
    try {
      decode_stream(stream, true, cancel);
    } catch (const ImageDecodeError& e) {
      throw ImageDecodeError("APNG frame " + std::to_string(number) + ": " + e.what());
    }
  }
}

}  // namespace corvane::media::image_detail
