// WebP identification from the first chunk (VP8, VP8L or VP8X), and a decode through libwebp:
// still images into planar YUV (the smallest output), animations frame by frame on one canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/image_input.h"

namespace corvane::media::image_detail {

// Reads the first 30 bytes: the 12-byte RIFF header, the first chunk's four-letter tag at offset
// 12 and its size at 16, and the chunk payload from offset 20. A file shorter than 30 bytes is not
// identified as WebP.
std::optional<ImageIdentity> identify_webp(const ImageInput& input) {
  std::uint8_t b[30];
  if (input.read_at(0, b, sizeof b) != sizeof b) return std::nullopt;
  const std::uint8_t* chunk = b + 12;
  const std::uint8_t* data = b + 20;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  if (std::memcmp(chunk, "VP8 ", 4) == 0) {
    // Three fixed bytes must sit at payload offsets 3 to 5, or the file is not taken as WebP. The
    // mask keeps 14 bits of each dimension, so each lies in 0 to 16383, and a zero is refused by
    // the check below.
    if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return std::nullopt;
    width = le16(data + 6) & 0x3FFF;
    height = le16(data + 8) & 0x3FFF;
  } else if (std::memcmp(chunk, "VP8L", 4) == 0) {
    // After a fixed signature byte, VP8L packs each dimension minus one into a 14-bit field. If
    // the low 14 bits of `bits` hold 99 and the next 14 hold 49, the image is 100 by 50, so each
    // side lies in 1 to 16384.
    if (data[0] != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(data + 1);
    width = (bits & 0x3FFF) + 1;
    height = ((bits >> 14) & 0x3FFF) + 1;
  } else if (std::memcmp(chunk, "VP8X", 4) == 0) {
    // Canvas sides are 24-bit little-endian values minus one: the bytes 0x1F 0x03 0x00 give 799 +
    // 1 = 800.
    width = (le16(data + 4) | std::uint64_t(data[6]) << 16) + 1;
    height = (le16(data + 7) | std::uint64_t(data[9]) << 16) + 1;
  } else {
    return std::nullopt;
  }
  // Only the VP8 branch can produce a zero here, because the other two always add one.
  if (width == 0 || height == 0) return std::nullopt;
  check_pixel_limit(width, height);
  return ImageIdentity{"WEBP", width, height};
}

namespace {

// Cap on the input size, twice the sample limit, checked before the whole file is read into
// memory.
constexpr std::uint64_t kLargestFile = 2 * kImageSampleLimit;

std::string status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated data";
  }
  // Reached for a status value outside the listed enumerators.
  return "unknown error";
}

[[noreturn]] void fail(VP8StatusCode status, const std::string& where) {
  const std::string text = "WebP decode failed (" + where + "): " + status_text(status);
  // Out-of-memory gets its own exception type, so callers can tell exhaustion apart from damage.
  // Every other status becomes a decode error.
  if (status == VP8_STATUS_OUT_OF_MEMORY) throw ImageOutOfMemory(text);
  throw ImageDecodeError(text);
}

// Each closer frees its libwebp object when its scope ends, so a throw from a later step, such as
// a failed frame or a cancellation, still releases it. Each closer is built directly from the
// creation call's result.
struct DemuxCloser {
  WebPDemuxer* demux = nullptr;
  ~DemuxCloser() { WebPDemuxDelete(demux); }
};

struct AnimCloser {
  WebPAnimDecoder* decoder = nullptr;
  ~AnimCloser() { WebPAnimDecoderDelete(decoder); }
};

struct OutputCloser {
  WebPDecBuffer* buffer;
  ~OutputCloser() { WebPFreeDecBuffer(buffer); }
};

// Decodes a non-animated file only to learn whether it decodes; the closer frees the pixels and
// nothing is returned. The header is parsed again here to fill `config.input`, and its width and
// height are checked again before any output memory is allocated.
void decode_still(const std::vector<std::uint8_t>& bytes) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) throw ImageDecodeError("WebP decoder version mismatch");
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) fail(status, "header");
  check_pixel_limit(std::uint64_t(config.input.width), std::uint64_t(config.input.height));
  config.output.colorspace = MODE_YUV;
  config.options.use_threads = 0;
  // Built after the header checks and before WebPDecode, so the output buffer is released whether
  // the decode succeeds or `fail` throws.
  OutputCloser closer{&config.output};
  status = WebPDecode(bytes.data(), bytes.size(), &config);
  if (status != VP8_STATUS_OK) fail(status, "image");
}

}  // namespace

void decode_webp(ImageInput& input, const Cancel& cancel) {
  // libwebp decodes from memory only. No image within the pixel limit needs more than about four
  // bytes a pixel, even lossless; a larger file is refused before it is read in.
  if (input.size() > kLargestFile) {
    throw ImageResourceLimit("WebP file of " + std::to_string(input.size()) + " bytes exceeds the limit of " +
                             std::to_string(kLargestFile) + " bytes");
  }
  const std::vector<std::uint8_t> bytes = input.read_all();
  if (bytes.size() < 12) throw ImageDecodeError("WebP file is truncated");
  // The RIFF size field counts the bytes after the 8-byte header. A field of 1000 needs 1008
  // bytes, so a 900-byte file fails as "900 of 1008". Bytes beyond that size are accepted.
  const std::uint64_t riff_size = std::uint64_t(le32(bytes.data() + 4)) + 8;
  if (riff_size > bytes.size()) {
    throw ImageDecodeError("WebP file is truncated: " + std::to_string(bytes.size()) + " of " +
                           std::to_string(riff_size) + " bytes");
  }
  // `data` points into `bytes`, which is declared earlier and so outlives both the demuxer and the
  // animation decoder. Those two are destroyed in reverse order, the animation decoder first.
  const WebPData data{bytes.data(), bytes.size()};
  DemuxCloser demux{WebPDemux(&data)};
  if (!demux.demux) throw ImageDecodeError("invalid WebP container");
  const std::uint32_t flags = WebPDemuxGetI(demux.demux, WEBP_FF_FORMAT_FLAGS);
  // The canvas size is checked before any frame is decoded, for animations and stills alike.
  check_pixel_limit(WebPDemuxGetI(demux.demux, WEBP_FF_CANVAS_WIDTH), WebPDemuxGetI(demux.demux, WEBP_FF_CANVAS_HEIGHT));
  if (!(flags & ANIMATION_FLAG)) {
    decode_still(bytes);
    return;
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw ImageDecodeError("WebP decoder version mismatch");
  options.use_threads = 0;
  AnimCloser anim{WebPAnimDecoderNew(&data, &options)};
  if (!anim.decoder) throw ImageDecodeError("invalid WebP animation");
  int frames = 0;
  // Each call composites the next frame onto the decoder's own canvas. `canvas` and `timestamp`
  // are not used, so only whether each frame decodes matters.
  while (WebPAnimDecoderHasMoreFrames(anim.decoder)) {
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(anim.decoder, &canvas, &timestamp)) {
      throw ImageDecodeError("WebP decode failed: cannot decode frame " + std::to_string(frames + 1));
    }
    ++frames;
    poll(cancel);
  }
  if (frames == 0) throw ImageDecodeError("image contains no decodable frame");
}

}  // namespace corvane::media::image_detail
