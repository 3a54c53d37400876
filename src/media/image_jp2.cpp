// JPEG 2000 identification from the codestream's SIZ marker (in a JP2 file, behind the boxes up to
// the contiguous codestream box), and a decode through OpenJPEG tile by tile, so memory holds one
// decoded tile at a time. OpenJPEG decodes damaged codestreams as far as it can and only warns;
// the warnings that mean missing or damaged data are errors here, as are its errors.
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "media/image_input.h"

namespace corvane::media::image_detail {
namespace {

// What the SIZ marker says, and where the codestream starts.
struct Siz {
  bool jp2 = false;  // a JP2 file, not a bare codestream
  std::uint64_t codestream = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t components = 0;
  std::uint64_t tiles = 0;
  std::uint64_t samples = 0;  // summed over the components, after their subsampling
};

// OpenJPEG keeps a coding-parameter record per tile and component (about a kilobyte each),
// allocated from the SIZ marker alone; more than this many is refused before it is asked.
constexpr std::uint64_t kMaxTileComponents = 1u << 16;
constexpr int kMaxBoxes = 4096;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The offset of the codestream in a JP2 file: the payload of the first "jp2c" box.
std::optional<std::uint64_t> codestream_offset(const ImageInput& input) {
  std::uint64_t at = 12;  // behind the signature box
  for (int i = 0; i < kMaxBoxes && at < input.size(); ++i) {
    std::uint8_t b[16];
    if (input.read_at(at, b, 8) != 8) return std::nullopt;
    std::uint64_t length = be32(b);
    std::uint64_t header = 8;
    if (length == 1) {
      if (input.read_at(at + 8, b + 8, 8) != 8) return std::nullopt;
      length = be64(b + 8);
      header = 16;
    } else if (length == 0) {
      length = input.size() - at;  // the last box runs to the end of the file
    }
    if (length < header) return std::nullopt;
    if (std::memcmp(b + 4, "jp2c", 4) == 0) return at + header;
    if (length > input.size() - at) return std::nullopt;
    at += length;
  }
  return std::nullopt;
}

std::optional<Siz> read_siz(const ImageInput& input) {
  Siz siz;
  std::uint8_t head[12];
  if (input.read_at(0, head, sizeof head) != sizeof head) return std::nullopt;
  siz.jp2 = !(head[0] == 0xFF && head[1] == 0x4F);
  if (siz.jp2) {
    const auto offset = codestream_offset(input);
    if (!offset) return std::nullopt;
    siz.codestream = *offset;
  }
  std::uint8_t b[42];
  if (input.read_at(siz.codestream, b, sizeof b) != sizeof b) return std::nullopt;
  if (be16(b) != 0xFF4F || be16(b + 2) != 0xFF51) return std::nullopt;
  const std::uint64_t x = be32(b + 8), y = be32(b + 12), xo = be32(b + 16), yo = be32(b + 20);
  const std::uint64_t xt = be32(b + 24), yt = be32(b + 28), xto = be32(b + 32), yto = be32(b + 36);
  siz.components = be16(b + 40);
  if (be16(b + 4) != 38 + 3 * siz.components || siz.components == 0 || siz.components > 16384) return std::nullopt;
  if (x <= xo || y <= yo || xt == 0 || yt == 0 || xto > xo || yto > yo || xto + xt <= xo || yto + yt <= yo) {
    return std::nullopt;
  }
  siz.width = x - xo;
  siz.height = y - yo;
  siz.tiles = ceil_div(x - xto, xt) * ceil_div(y - yto, yt);
  std::vector<std::uint8_t> components(std::size_t(siz.components) * 3);
  if (input.read_at(siz.codestream + 42, components.data(), components.size()) != components.size()) {
    return std::nullopt;
  }
  for (std::size_t c = 0; c < siz.components; ++c) {
    const std::uint64_t dx = components[c * 3 + 1], dy = components[c * 3 + 2];
    if (dx == 0 || dy == 0) return std::nullopt;
    siz.samples += (ceil_div(x, dx) - ceil_div(xo, dx)) * (ceil_div(y, dy) - ceil_div(yo, dy));
  }
  return siz;
}

void check_limits(const Siz& siz) {
  check_pixel_limit(siz.width, siz.height);
  check_sample_limit(siz.samples, "JPEG 2000 image of " + std::to_string(siz.components) + " components");
  if (siz.tiles * siz.components > kMaxTileComponents) {
    throw ImageResourceLimit("JPEG 2000 header of " + std::to_string(siz.tiles) + " tiles x " +
                             std::to_string(siz.components) + " components exceeds the limit of " +
                             std::to_string(kMaxTileComponents) + " tile components");
  }
}

// The messages of one decode: the first error, or the first warning that means damaged data.
struct Messages {
  std::string first;
  bool out_of_memory = false;
  bool unsupported = false;
};

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return "JPEG 2000: " + s;
}

void on_error(const char* text, void* user) {
  auto* m = static_cast<Messages*>(user);
  if (!m->first.empty()) return;
  m->first = trimmed(text);
  m->out_of_memory = m->first.find("ot enough memory") != std::string::npos;
  m->unsupported = m->first.find("mplementation limitation") != std::string::npos ||
                   m->first.find("not supported") != std::string::npos;
}

// Warnings about metadata, unknown markers or features the decoder skips are not damage; these
// say the data ends early, is cut or does not parse.
void on_warning(const char* text, void* user) {
  auto* m = static_cast<Messages*>(user);
  if (!m->first.empty() || !text) return;
  const std::string_view message(text);
  for (const char* sign : {"SOT marker", "Psot", "inconsistent with stream length", "Stream too short",
                           "does not end with EOC", "Failed to decode", "not the desired one", "segmentation symbol",
                           "PTERM", "SOP marker", "EPH marker", "segment too long", "truncating segment",
                           "stream error", "bpno_plus_one"}) {
    if (message.find(sign) != std::string_view::npos) {
      m->first = trimmed(text);
      return;
    }
  }
}

void on_info(const char*, void*) {}

[[noreturn]] void fail(const Messages& m, const std::string& fallback) {
  const std::string& text = m.first.empty() ? fallback : m.first;
  if (m.out_of_memory) throw ImageOutOfMemory(text);
  if (m.unsupported) throw ImageDecoderMissing(text);
  throw ImageDecodeError(text);
}

void check(const Messages& m) {
  if (!m.first.empty()) fail(m, m.first);
}

OPJ_SIZE_T read_proc(void* dst, OPJ_SIZE_T count, void* user) {
  const std::size_t n = static_cast<ImageInput*>(user)->read(dst, count);
  return n == 0 ? static_cast<OPJ_SIZE_T>(-1) : n;
}

OPJ_OFF_T skip_proc(OPJ_OFF_T count, void* user) {
  auto* input = static_cast<ImageInput*>(user);
  const auto at = static_cast<OPJ_OFF_T>(input->tell());
  if (at + count < 0) return -1;
  input->seek(static_cast<std::uint64_t>(at + count));
  return count;
}

OPJ_BOOL seek_proc(OPJ_OFF_T offset, void* user) {
  auto* input = static_cast<ImageInput*>(user);
  if (offset < 0 || static_cast<std::uint64_t>(offset) > input->size()) return OPJ_FALSE;
  input->seek(static_cast<std::uint64_t>(offset));
  return OPJ_TRUE;
}

struct Decoder {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~Decoder() {
    if (image) opj_image_destroy(image);
    if (stream) opj_stream_destroy(stream);
    if (codec) opj_destroy_codec(codec);
  }
};

}  // namespace

std::optional<ImageIdentity> identify_jpeg2000(const ImageInput& input) {
  const auto siz = read_siz(input);
  if (!siz) return std::nullopt;
  check_pixel_limit(siz->width, siz->height);
  return ImageIdentity{"JPEG2000", siz->width, siz->height};
}

void decode_jpeg2000(ImageInput& input, const Cancel& cancel) {
  const auto siz = read_siz(input);
  if (!siz) throw ImageDecodeError("JPEG 2000: no valid SIZ marker at the start of the codestream");
  check_limits(*siz);

  Messages messages;
  Decoder d;
  d.codec = opj_create_decompress(siz->jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!d.codec) throw ImageOutOfMemory("cannot create the JPEG 2000 decoder");
  opj_set_error_handler(d.codec, on_error, &messages);
  opj_set_warning_handler(d.codec, on_warning, &messages);
  opj_set_info_handler(d.codec, on_info, &messages);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(d.codec, &parameters)) fail(messages, "JPEG 2000: cannot set up the decoder");
  // A codestream that ends early is an error, not an image decoded as far as it goes.
  opj_decoder_set_strict_mode(d.codec, OPJ_TRUE);

  input.seek(0);
  d.stream = opj_stream_create(64 * 1024, OPJ_TRUE);
  if (!d.stream) throw ImageOutOfMemory("cannot create the JPEG 2000 stream");
  opj_stream_set_user_data(d.stream, &input, nullptr);
  opj_stream_set_user_data_length(d.stream, input.size());
  opj_stream_set_read_function(d.stream, read_proc);
  opj_stream_set_skip_function(d.stream, skip_proc);
  opj_stream_set_seek_function(d.stream, seek_proc);

  if (!opj_read_header(d.stream, d.codec, &d.image)) fail(messages, "JPEG 2000: cannot read the header");
  check(messages);
  check_pixel_limit(std::uint64_t(d.image->x1 - d.image->x0), std::uint64_t(d.image->y1 - d.image->y0));

  std::vector<OPJ_BYTE> tile;
  std::uint64_t decoded = 0;
  for (;;) {
    OPJ_UINT32 index = 0, size = 0, components = 0;
    OPJ_INT32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    OPJ_BOOL more = OPJ_FALSE;
    if (!opj_read_tile_header(d.codec, d.stream, &index, &size, &x0, &y0, &x1, &y1, &components, &more)) {
      fail(messages, "JPEG 2000: cannot read the header of tile " + std::to_string(decoded + 1));
    }
    check(messages);
    if (!more) break;
    // A tile lies inside the image, so its size is bounded by the limits checked above.
    tile.resize(size);
    if (!opj_decode_tile_data(d.codec, index, tile.data(), size, d.stream)) {
      fail(messages, "JPEG 2000: cannot decode tile " + std::to_string(index));
    }
    check(messages);
    ++decoded;
    poll(cancel);
  }
  if (!opj_end_decompress(d.codec, d.stream)) fail(messages, "JPEG 2000: cannot finish the decode");
  check(messages);
  if (decoded < siz->tiles) {
    throw ImageDecodeError("JPEG 2000: the codestream holds " + std::to_string(decoded) + " of its " +
                           std::to_string(siz->tiles) + " tiles");
  }
}

}  // namespace corvane::media::image_detail
