// JPEG (and MPO) identification by walking the markers up to the frame header, and the decode of
// the primary image through libjpeg-turbo with every damage warning raised as an error.
#include <csetjmp>
#include <cstring>
#include <cstdio>  // jpeglib.h needs FILE
#include <memory>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "media/image_input.h"

namespace corvane::media::image_detail {
namespace {

constexpr int kMaxStrayBytes = 64 * 1024;

bool is_frame_marker(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// An APP2 "MPF" segment whose index names more than one image marks a multi-picture file.
bool marks_multi_picture(const std::vector<std::uint8_t>& payload) {
  if (payload.size() < 4 + 8 || std::memcmp(payload.data(), "MPF\0", 4) != 0) return false;
  const std::uint8_t* tiff = payload.data() + 4;
  const std::size_t size = payload.size() - 4;
  bool little;
  if (std::memcmp(tiff, "II*\0", 4) == 0) {
    little = true;
  } else if (std::memcmp(tiff, "MM\0*", 4) == 0) {
    little = false;
  } else {
    return true;  // the marker alone; its index is unreadable
  }
  const auto u16 = [&](std::size_t at) { return little ? le16(tiff + at) : be16(tiff + at); };
  const auto u32 = [&](std::size_t at) { return little ? le32(tiff + at) : be32(tiff + at); };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > size) return true;
  const std::size_t entries = u16(ifd);
  for (std::size_t i = 0; i < entries && ifd + 2 + (i + 1) * 12 <= size; ++i) {
    const std::size_t entry = ifd + 2 + i * 12;
    if (u16(entry) == 0xB001) return u32(entry + 8) > 1;  // NumberOfImages
  }
  return true;
}

}  // namespace

std::optional<ImageIdentity> identify_jpeg(const ImageInput& input) {
  std::uint64_t at = 2;
  bool multi_picture = false;
  // Each step reads a marker and its length; payloads are skipped unread except APP2.
  for (int guard = 0; guard < 100'000; ++guard) {
    std::uint8_t b[9];
    if (input.read_at(at, b, 1) != 1) return std::nullopt;
    // Stray bytes before a marker, as some cameras and editors leave them, are skipped as the
    // decoder skips them.
    for (int stray = 0; b[0] != 0xFF; ++stray) {
      ++at;
      if (stray > kMaxStrayBytes || input.read_at(at, b, 1) != 1) return std::nullopt;
    }
    std::uint8_t marker = 0xFF;
    for (int fill = 0; marker == 0xFF; ++fill) {  // fill bytes
      ++at;
      if (fill > 4096 || input.read_at(at, &marker, 1) != 1) return std::nullopt;
    }
    ++at;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) return std::nullopt;
    if (input.read_at(at, b, 2) != 2) return std::nullopt;
    const std::uint32_t length = be16(b);
    if (length < 2) return std::nullopt;
    if (is_frame_marker(marker)) {
      if (length < 8 || input.read_at(at + 2, b, 5) != 5) return std::nullopt;
      const std::uint64_t height = be16(b + 1);
      const std::uint64_t width = be16(b + 3);
      if (width == 0 || height == 0) return std::nullopt;
      check_pixel_limit(width, height);
      return ImageIdentity{multi_picture ? "MPO" : "JPEG", width, height};
    }
    if (marker == 0xE2 && !multi_picture) {
      std::vector<std::uint8_t> payload(length - 2);
      if (input.read_at(at + 2, payload.data(), payload.size()) != payload.size()) return std::nullopt;
      multi_picture = marks_multi_picture(payload);
    }
    at += length;
  }
  return std::nullopt;
}

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so the library's pointer converts back
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool out_of_memory;
  bool past_header;  // the header up to the first scan has been read
};

[[noreturn]] void jump_with_message(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  err->out_of_memory = cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
  std::longjmp(err->jump, 1);
}

void on_error_exit(j_common_ptr cinfo) { jump_with_message(cinfo); }

bool is_restart_marker(int marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Behind a scan, at most this many stray bytes are taken for an encoder's padding.
constexpr int kFewStrayBytes = 16;

// Warnings that concern metadata rather than image data, and stray bytes before a marker outside
// the entropy-coded data (left by some cameras and editors; the pixels are whole); all others
// mean damaged data. Stray bytes among the header's segments cannot hide damaged pixels. Behind a
// scan they can: a damaged scan often ends early and leaves the rest of its data unread, so there
// only a few bytes pass. Before a restart marker they lie inside a scan and are damage.
bool harmless_warning(const jpeg_error_mgr& err, bool past_header) {
  const int code = err.msg_code;
  if (code == JWRN_EXTRANEOUS_DATA) {
    if (is_restart_marker(err.msg_parm.i[1])) return false;
    return !past_header || err.msg_parm.i[0] <= kFewStrayBytes;
  }
  return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC;
}

void on_emit_message(j_common_ptr cinfo, int level) {
  const auto* err = reinterpret_cast<const ErrorManager*>(cinfo->err);
  if (level < 0 && !harmless_warning(*cinfo->err, err->past_header)) jump_with_message(cinfo);
}

void on_output_message(j_common_ptr) {}

constexpr std::size_t kSourceBuffer = 64 * 1024;

// A source manager over ImageInput; at the end of the data it warns of a premature end (an error
// here) and supplies an end-of-image marker, as the library's own managers do.
struct Source {
  jpeg_source_mgr pub;  // first, so the library's pointer converts back
  ImageInput* input;
  JOCTET buffer[kSourceBuffer];
};

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  std::size_t n = src->input->read(src->buffer, kSourceBuffer);
  if (n == 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  const auto skip = static_cast<std::size_t>(count);
  if (skip <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += skip;
    src->pub.bytes_in_buffer -= skip;
    return;
  }
  src->input->seek(src->input->tell() + (skip - src->pub.bytes_in_buffer));
  src->pub.bytes_in_buffer = 0;
}

// Runs one library call; an error (or damage warning) inside it becomes an exception here.
template <class Call>
auto guarded(ErrorManager& err, Call&& call) -> decltype(call()) {
  if (setjmp(err.jump) != 0) {
    if (err.out_of_memory) throw ImageOutOfMemory(err.message);
    throw ImageDecodeError(err.message);
  }
  return call();
}

struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};

}  // namespace

void decode_jpeg(ImageInput& input, const Cancel& cancel) {
  input.seek(0);
  auto d = std::make_unique<Decompressor>();
  auto src = std::make_unique<Source>();
  jpeg_decompress_struct& cinfo = d->cinfo;
  cinfo.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = on_error_exit;
  d->err.pub.emit_message = on_emit_message;
  d->err.pub.output_message = on_output_message;
  guarded(d->err, [&] { jpeg_create_decompress(&cinfo); });

  src->input = &input;
  src->pub.init_source = init_source;
  src->pub.fill_input_buffer = fill_input_buffer;
  src->pub.skip_input_data = skip_input_data;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = term_source;
  cinfo.src = &src->pub;

  if (guarded(d->err, [&] { return jpeg_read_header(&cinfo, TRUE); }) != JPEG_HEADER_OK) {
    throw ImageDecodeError("JPEG file holds no image");
  }
  d->err.past_header = true;
  check_pixel_limit(cinfo.image_width, cinfo.image_height);
  // Progressive and multi-scan images keep every component's coefficients in memory.
  std::uint64_t samples = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    samples += std::uint64_t(cinfo.comp_info[c].downsampled_width) * cinfo.comp_info[c].downsampled_height;
  }
  check_sample_limit(samples, "JPEG image of " + std::to_string(cinfo.num_components) + " components");
  // Every coefficient is still decoded; only the cheapest output path is chosen.
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  guarded(d->err, [&] { return jpeg_start_decompress(&cinfo); });

  const std::size_t row_bytes = std::size_t(cinfo.output_width) * std::size_t(cinfo.output_components);
  const int batch = cinfo.rec_outbuf_height > 0 ? cinfo.rec_outbuf_height : 1;
  std::vector<JSAMPLE> buffer(row_bytes * std::size_t(batch));
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(batch));
  for (int i = 0; i < batch; ++i) rows[std::size_t(i)] = buffer.data() + row_bytes * std::size_t(i);
  JDIMENSION since_poll = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    since_poll += guarded(d->err, [&] { return jpeg_read_scanlines(&cinfo, rows.data(), JDIMENSION(batch)); });
    if (since_poll >= 256) {
      since_poll = 0;
      poll(cancel);
    }
  }
  guarded(d->err, [&] { return jpeg_finish_decompress(&cinfo); });
}

}  // namespace corvane::media::image_detail
