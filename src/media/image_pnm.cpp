// Our own Netpbm reader: the plain (P1-P3) and raw (P4-P6) headers and PAM's (P7) header lines,
// and a decode that reads every sample — plain samples are parsed and checked against the maximum
// value, raw samples of a maximum below their width too — so a short or garbled raster is found.
// All kinds are named "PNM". A file may hold further images after the first; only the first is
// read, as the common readers do.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "media/image_input.h"

namespace corvane::media::image_detail {
namespace {

// A header longer than this is no header (comments included).
constexpr std::uint64_t kMaxHeader = 64 * 1024;
constexpr std::uint64_t kMaxDepth = 4096;

struct PnmHeader {
  int kind = 0;  // 1-7
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t depth = 1;   // samples per pixel
  std::uint64_t maxval = 1;  // P1 and P4: 1
  std::uint64_t raster = 0;  // where the raster starts
};

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Skips white space and comments (from '#' to the end of the line); false when that passes
// `limit`.
bool skip_blanks(ByteReader& r, std::uint64_t limit = UINT64_MAX) {
  for (;;) {
    if (r.offset() > limit) return false;
    const int c = r.peek();
    if (is_space(c)) {
      r.get();
    } else if (c == '#') {
      while (r.peek() != -1 && r.peek() != '\n' && r.peek() != '\r') {
        if (r.offset() > limit) return false;
        r.get();
      }
    } else {
      return true;
    }
  }
}

// A decimal number of at most `limit`; nullopt when none starts here or it is larger.
std::optional<std::uint64_t> read_number(ByteReader& r, std::uint64_t limit) {
  if (!is_digit(r.peek())) return std::nullopt;
  std::uint64_t value = 0;
  while (is_digit(r.peek())) {
    value = value * 10 + std::uint64_t(r.get() - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> header_number(ByteReader& r, std::uint64_t low, std::uint64_t high) {
  if (!skip_blanks(r, kMaxHeader)) return std::nullopt;
  const auto value = read_number(r, high);
  if (!value || *value < low || r.offset() > kMaxHeader) return std::nullopt;
  return value;
}

// PAM: "KEY value" lines up to ENDHDR; WIDTH, HEIGHT, DEPTH and MAXVAL are required.
std::optional<PnmHeader> read_pam_header(ByteReader& r, PnmHeader h) {
  bool width = false, height = false, depth = false, maxval = false;
  for (;;) {
    if (!skip_blanks(r, kMaxHeader)) return std::nullopt;
    std::string key;
    while (key.size() < 16 && ((r.peek() >= 'A' && r.peek() <= 'Z') || r.peek() == '_')) key += char(r.get());
    if (key == "ENDHDR") {
      // The raster follows the end of this line.
      int c = r.get();
      while (c == ' ' || c == '\t' || c == '\r') c = r.get();
      if (c != '\n') return std::nullopt;
      break;
    }
    if (key == "TUPLTYPE") {
      while (r.peek() != -1 && r.peek() != '\n' && r.offset() <= kMaxHeader) r.get();
      continue;
    }
    std::optional<std::uint64_t> value;
    if (key == "WIDTH" || key == "HEIGHT") {
      value = header_number(r, 1, 0xFFFFFFFF);
    } else if (key == "DEPTH") {
      value = header_number(r, 1, kMaxDepth);
    } else if (key == "MAXVAL") {
      value = header_number(r, 1, 65535);
    }
    if (!value) return std::nullopt;
    if (key == "WIDTH") {
      h.width = *value;
      width = true;
    } else if (key == "HEIGHT") {
      h.height = *value;
      height = true;
    } else if (key == "DEPTH") {
      h.depth = *value;
      depth = true;
    } else {
      h.maxval = *value;
      maxval = true;
    }
  }
  if (!width || !height || !depth || !maxval) return std::nullopt;
  h.raster = r.offset();
  return h;
}

// nullopt for a header no Netpbm reader would take.
std::optional<PnmHeader> read_header(const ImageInput& input) {
  ByteReader r(input, 0, 4096);
  PnmHeader h;
  if (r.get() != 'P') return std::nullopt;
  const int kind = r.get();
  if (kind < '1' || kind > '7') return std::nullopt;
  h.kind = kind - '0';
  if (!is_space(r.peek()) && r.peek() != '#') return std::nullopt;
  if (h.kind == 7) return read_pam_header(r, h);
  const auto width = header_number(r, 1, 0xFFFFFFFF);
  const auto height = width ? header_number(r, 1, 0xFFFFFFFF) : std::nullopt;
  if (!height) return std::nullopt;
  h.width = *width;
  h.height = *height;
  if (h.kind == 3 || h.kind == 6) h.depth = 3;
  if (h.kind != 1 && h.kind != 4) {
    const auto maxval = header_number(r, 1, 65535);
    if (!maxval) return std::nullopt;
    h.maxval = *maxval;
  }
  // One white-space character ends the header of the raw kinds; the plain ones parse on.
  if (h.kind >= 4 && !is_space(r.get())) return std::nullopt;
  h.raster = r.offset();
  return h;
}

[[noreturn]] void fail(const std::string& what) { throw ImageDecodeError("PNM " + what); }

// The plain rasters: P1 digits 0 and 1 (blanks optional), P2 and P3 decimal samples.
void decode_plain(const ImageInput& input, const PnmHeader& h, const Cancel& cancel) {
  ByteReader r(input, h.raster);
  const std::uint64_t samples = h.width * h.height * h.depth;
  for (std::uint64_t i = 0; i < samples; ++i) {
    if ((i & 0xFFFF) == 0) poll(cancel);
    skip_blanks(r);
    if (r.peek() == -1) {
      fail("file is truncated: " + std::to_string(i) + " of " + std::to_string(samples) + " samples");
    }
    if (h.kind == 1) {
      const int c = r.get();
      if (c != '0' && c != '1') {
        fail("bitmap holds a character other than 0 and 1 at sample " + std::to_string(i));
      }
      continue;
    }
    const auto value = read_number(r, h.maxval);
    if (!value) fail("sample " + std::to_string(i) + " is no number of at most " + std::to_string(h.maxval));
    if (r.peek() != -1 && !is_space(r.peek()) && r.peek() != '#') {
      fail("sample " + std::to_string(i) + " is no number");
    }
  }
}

}  // namespace

std::optional<ImageIdentity> identify_pnm(const ImageInput& input) {
  const auto h = read_header(input);
  if (!h) return std::nullopt;
  check_pixel_limit(h->width, h->height);
  return ImageIdentity{"PNM", h->width, h->height};
}

void decode_pnm(ImageInput& input, const Cancel& cancel) {
  const auto h = read_header(input);
  if (!h) fail(input.size() < 16 ? "file is truncated: no header" : "header is invalid");
  check_pixel_limit(h->width, h->height);
  if (h->kind <= 3) return decode_plain(input, *h, cancel);

  const std::uint64_t bytes_per_sample = h->maxval > 255 ? 2 : 1;
  const std::uint64_t length =
      h->kind == 4 ? (h->width + 7) / 8 * h->height : h->width * h->height * h->depth * bytes_per_sample;
  // Samples above the maximum can only appear where it is below what the sample width holds.
  std::function<void(const std::uint8_t*, std::size_t)> check;
  std::uint64_t at = 0;
  int high = -1;  // the first byte of a 16-bit sample split between pieces
  if (h->kind != 4 && bytes_per_sample == 1 && h->maxval < 255) {
    check = [&](const std::uint8_t* p, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (p[i] > h->maxval) {
          fail("sample " + std::to_string(at + i) + " exceeds the maximum " + std::to_string(h->maxval));
        }
      }
      at += n;
    };
  } else if (bytes_per_sample == 2 && h->maxval < 65535) {
    check = [&](const std::uint8_t* p, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i, ++at) {
        if (high < 0) {
          high = p[i];
          continue;
        }
        if ((std::uint64_t(high) << 8 | p[i]) > h->maxval) {
          fail("sample " + std::to_string(at / 2) + " exceeds the maximum " + std::to_string(h->maxval));
        }
        high = -1;
      }
    };
  }
  const std::uint64_t got = read_through(input, h->raster, length, cancel, check);
  if (got != length) {
    fail("file is truncated: " + std::to_string(got) + " of " + std::to_string(length) +
         " bytes of pixel data");
  }
}

}  // namespace corvane::media::image_detail
