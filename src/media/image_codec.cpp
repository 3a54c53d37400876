/*
 * Reads image data from either an open file or a borrowed byte span, recognises the format from
 * its first bytes and hands identification or a full decode to the matching per-format function.
 * It then turns the decode's result into an integrity outcome. ImageInput gives positioned reads
 * and windows that share one file reader. ByteReader buffers sequential reads over an input, and
 * read_through streams a range in pieces, polling for cancellation between them.
 * check_image_integrity runs the decode inside decode_within_limits, which maps resource-limit and
 * missing-decoder exceptions to UNKNOWN outcomes. On a decode error it retries once with an
 * end-of-image marker appended, and otherwise reports CORRUPTED with the first error's text.
 */
#include "media/image_codec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "media/image_input.h"

namespace corvane::media {
namespace image_detail {

// Each way opening can fail becomes an ImageDecodeError that names the path, so callers need to
// catch only that one type: an open error, a failed directory or size query, or a path that is a
// directory.
ImageInput ImageInput::open_file(const std::filesystem::path& path) {
  ImageInput input;
  std::error_code error;
  auto file = std::make_shared<core::platform::FileReader>(path, error);
  if (error) throw ImageDecodeError("cannot open " + path.string() + ": " + error.message());
  bool directory = false;
  try {
    directory = file->is_directory();
    input.size_ = file->size();
  } catch (const std::system_error& e) {
    throw ImageDecodeError("cannot read " + path.string() + ": " + e.code().message());
  }
  // A directory can be opened without error, so it is refused here with its own message once the
  // queries are done.
  if (directory) throw ImageDecodeError("cannot read " + path.string() + ": is a directory");
  // The reader is stored only after every check has passed; if any check throws, the partly filled
  // input is simply discarded.
  input.file_ = std::move(file);
  return input;
}

// The span is only borrowed, so the caller's bytes must outlive this input and every window made
// from it.
ImageInput ImageInput::over_bytes(std::span<const std::uint8_t> bytes) {
  ImageInput input;
  input.bytes_ = bytes;
  input.size_ = bytes.size();
  return input;
}

ImageInput::ImageInput(ImageInput&& other) noexcept
    : file_(std::move(other.file_)), bytes_(other.bytes_), base_(other.base_), size_(other.size_),
      cursor_(other.cursor_) {}

ImageInput::~ImageInput() = default;

// Returns the number of bytes read, which is 0 at or past the end and for a count of 0. For a
// span, the count is clamped to the bytes left. Example: size_ 100, offset 90, count 20 copies 10
// bytes.
std::size_t ImageInput::read_at(std::uint64_t offset, void* dst, std::size_t count) const noexcept {
  if (offset >= size_ || count == 0) return 0;
  if (!file_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    std::memcpy(dst, bytes_.data() + base_ + offset, n);
    return n;
  }
  std::error_code error;  // a read error ends the bytes read
  // Adding base_ makes a window read from its own start within the shared file.
  return file_->read_at(base_ + offset, dst, count, error);
}

// The cursor advances only by the bytes actually read, so a short read leaves it at the end of the
// data.
std::size_t ImageInput::read(void* dst, std::size_t count) noexcept {
  const std::size_t n = read_at(cursor_, dst, count);
  cursor_ += n;
  return n;
}

// Reads everything in one call into a buffer of the full size. A short read, whether from
// truncation or a read error, throws instead of returning partial data.
std::vector<std::uint8_t> ImageInput::read_all() const {
  std::vector<std::uint8_t> all(static_cast<std::size_t>(size_));
  if (read_at(0, all.data(), all.size()) != all.size()) throw ImageDecodeError("cannot read the whole file");
  return all;
}

// The window shares this input's file or span and is clamped so it never reaches past this input.
// Example: offset 50 and length 100 on a size of 120 give base +50 and size 70. An offset past the
// end gives an empty window.
ImageInput ImageInput::window(std::uint64_t offset, std::uint64_t length) const {
  ImageInput part;
  part.file_ = file_;
  part.bytes_ = bytes_;
  const std::uint64_t start = std::min(offset, size_);
  part.base_ = base_ + start;
  part.size_ = std::min(length, size_ - start);
  return part;
}

ByteReader::ByteReader(const ImageInput& input, std::uint64_t offset, std::size_t window)
    : input_(input), buffer_(window), start_(offset) {}

// Moves start_ past the bytes already consumed and reads the next block there; returns false when
// nothing more could be read.
bool ByteReader::refill() {
  start_ += pos_;
  pos_ = 0;
  filled_ = input_.read_at(start_, buffer_.data(), buffer_.size());
  return filled_ > 0;
}

// Copies count bytes, refilling whenever the buffer runs dry. It returns false if the input ends
// first, and part of dst may already have been written by then.
bool ByteReader::read(void* dst, std::size_t count) {
  auto* out = static_cast<std::uint8_t*>(dst);
  while (count > 0) {
    if (pos_ == filled_ && !refill()) return false;
    const std::size_t n = std::min(count, filled_ - pos_);
    std::memcpy(out, buffer_.data() + pos_, n);
    pos_ += n;
    out += n;
    count -= n;
  }
  return true;
}

// When the bytes are already buffered, only pos_ moves. Otherwise start_ jumps past them and the
// buffer is emptied, so the next read refills at the new spot. Example: filled_ 4096, pos_ 4000,
// count 200 moves start_ by 4200. Landing exactly at the end is allowed; landing past it returns
// false.
bool ByteReader::skip(std::uint64_t count) {
  if (count <= filled_ - pos_) {
    pos_ += static_cast<std::size_t>(count);
    return true;
  }
  start_ += pos_ + count;
  pos_ = 0;
  filled_ = 0;
  return start_ <= input_.size();
}

// Hands length bytes from offset to each in pieces of at most 256 KiB, reusing one buffer sized to
// the smaller of length and a piece. It stops at the first short read and returns the bytes
// delivered, so a caller compares the result with length to detect truncation.
std::uint64_t read_through(const ImageInput& input, std::uint64_t offset, std::uint64_t length, const Cancel& cancel,
                           const std::function<void(const std::uint8_t*, std::size_t)>& each) {
  constexpr std::uint64_t kPiece = 256 * 1024;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(length, kPiece)));
  std::uint64_t done = 0;
  while (done < length) {
    const auto want = static_cast<std::size_t>(std::min(length - done, kPiece));
    const std::size_t got = input.read_at(offset + done, piece.data(), want);
    if (got > 0 && each) each(piece.data(), got);
    done += got;
    if (got < want) break;
    // Cancellation is polled only after a full piece, never after the short one that ends the
    // loop.
    poll(cancel);
  }
  return done;
}

void check_pixel_limit(std::uint64_t width, std::uint64_t height) {
  // Both factors are below 2^32 for every format read here, so the product cannot overflow.
  const std::uint64_t pixels = width * height;
  // At or below the warning limit the image passes. Above it, the message names the error limit
  // when that one is exceeded too, and the warning limit otherwise. Example: 10000 x 9000 =
  // 90,000,000 exceeds only the warning limit, so the message names the warning limit.
  if (pixels <= kImagePixelWarningLimit) return;
  const std::uint64_t limit = pixels > kImagePixelErrorLimit ? kImagePixelErrorLimit : kImagePixelWarningLimit;
  throw ImageResourceLimit("image of " + std::to_string(width) + " x " + std::to_string(height) + " = " +
                           std::to_string(pixels) + " pixels exceeds the limit of " + std::to_string(limit) +
                           " pixels (possible decompression bomb)");
}

// what names the counted thing at the start of the message.
void check_sample_limit(std::uint64_t samples, const std::string& what) {
  if (samples <= kImageSampleLimit) return;
  throw ImageResourceLimit(what + " of " + std::to_string(samples) + " samples exceeds the limit of " +
                           std::to_string(kImageSampleLimit) + " samples (possible decompression bomb)");
}

}  // namespace image_detail

namespace {

using namespace image_detail;

// NONE is what kind_of returns when no signature or header test matches.
enum class Kind { NONE, JPEG, PNG, GIF, BMP, TIFF, WEBP, JPEG2000, HEIF, PNM, ICO, PSD, TGA };

// Enough for every signature, the brands of a HEIF file's ftyp box included.
constexpr std::size_t kMediaSignatureBytes = 256;

// Reads up to 256 bytes from the start and tests the signatures in a fixed order. starts()
// compares against n, so the zeroed tail of a short read never matches. ICO and TGA are checked by
// looking at the input's structure, and they come after the formats that have a magic number.
Kind kind_of(const ImageInput& input) {
  std::uint8_t head[kMediaSignatureBytes] = {};
  const std::size_t n = input.read_at(0, head, sizeof head);
  const auto starts = [&](std::string_view sig) {
    return n >= sig.size() && std::memcmp(head, sig.data(), sig.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return Kind::JPEG;
  if (starts("\x89PNG\r\n\x1A\n")) return Kind::PNG;
  if (starts("GIF87a") || starts("GIF89a")) return Kind::GIF;
  if (starts("BM")) return Kind::BMP;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
      starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4))) {
    return Kind::TIFF;
  }
  if (n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) return Kind::WEBP;
  // JPEG 2000 and HEIF/AVIF share the box layout, so container_image_signature decides between
  // them. AVIF maps to Kind::HEIF as well.
  if (const auto name = container_image_signature(std::string_view(reinterpret_cast<const char*>(head), n))) {
    return *name == "JPEG2000" ? Kind::JPEG2000 : Kind::HEIF;
  }
  // PNM needs 'P', then a digit from 1 to 7, then whitespace or a comment start as the third byte.
  if (n >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
      std::string_view(" \t\r\n#").find(char(head[2])) != std::string_view::npos) {
    return Kind::PNM;
  }
  if (looks_like_ico(input)) return Kind::ICO;
  if (starts("8BPS")) return Kind::PSD;
  // TGA has no signature: a strict look at its header, after every format that has one.
  if (looks_like_tga(input)) return Kind::TGA;
  return Kind::NONE;
}

// Returns nullopt only when no kind matches. Whatever the per-format function returns or throws,
// ImageResourceLimit included, passes through.
std::optional<ImageIdentity> identify_input(const ImageInput& input) {
  switch (kind_of(input)) {
    case Kind::JPEG: return identify_jpeg(input);
    case Kind::PNG: return identify_png(input);
    case Kind::GIF: return identify_gif(input);
    case Kind::BMP: return identify_bmp(input);
    case Kind::TIFF: return identify_tiff(input);
    case Kind::WEBP: return identify_webp(input);
    case Kind::JPEG2000: return identify_jpeg2000(input);
    case Kind::HEIF: return identify_heif(input);
    case Kind::PNM: return identify_pnm(input);
    case Kind::ICO: return identify_ico(input);
    case Kind::PSD: return identify_psd(input);
    case Kind::TGA: return identify_tga(input);
    case Kind::NONE: break;
  }
  return std::nullopt;
}

// Structural checks and a full decode of every frame (the primary one for JPEG and MPO).
void decode_input(ImageInput& input, const Cancel& cancel) {
  // The header's size is checked first, so an image with too many pixels is refused even where
  // the library would reject the rest of a bomb's header.
  (void)identify_input(input);
  // The kind is detected a second time here. The identification's result was discarded, and only
  // its exceptions mattered.
  switch (kind_of(input)) {
    case Kind::JPEG: return decode_jpeg(input, cancel);
    case Kind::PNG: return decode_png(input, cancel);
    case Kind::GIF: return decode_gif(input, cancel);
    case Kind::BMP: return decode_bmp(input, cancel);
    case Kind::TIFF: return decode_tiff(input, cancel);
    case Kind::WEBP: return decode_webp(input, cancel);
    case Kind::JPEG2000: return decode_jpeg2000(input, cancel);
    case Kind::HEIF: return decode_heif(input, cancel);
    case Kind::PNM: return decode_pnm(input, cancel);
    case Kind::ICO: return decode_ico(input, cancel);
    case Kind::PSD: return decode_psd(input, cancel);
    case Kind::TGA: return decode_tga(input, cancel);
    case Kind::NONE: break;
  }
  // Content of no known kind is a decode error, so the integrity check reports it as CORRUPTED.
  throw ImageDecodeError("cannot identify image file");
}

constexpr std::string_view kResourceLimitCode = "image_resource_limit";
constexpr std::string_view kDecodeFailedCode = "image_decode_failed";
// No image code says "no decoder here"; this is the media checks' code for it.
constexpr std::string_view kDecoderMissingCode = "media_decoder_unsupported";

// The detail text goes through clean_error_detail together with the path; a test expects the
// file's folder to be absent from the detail.
IntegrityOutcome outcome(IntegrityStatus status, std::string_view code, std::string_view text,
                         const std::filesystem::path& path) {
  return {status, std::string(code), clean_error_detail(text, path)};
}

// Runs `decode`: NORMAL when it succeeds, "image_resource_limit" when the image has too many pixels
// or memory runs out, "media_decoder_unsupported" when no decoder is at hand. Decode errors
// propagate to the caller.
template <typename Decode>
IntegrityOutcome decode_within_limits(const std::filesystem::path& path, Decode&& decode) {
  // Running out of memory, through the decoder's own ImageOutOfMemory or a bad_alloc from any
  // allocation, counts as a resource limit rather than as damage.
  try {
    decode();
    return IntegrityOutcome::normal();
  } catch (const ImageResourceLimit& e) {
    return outcome(IntegrityStatus::UNKNOWN, kResourceLimitCode, e.what(), path);
  } catch (const ImageOutOfMemory& e) {
    return outcome(IntegrityStatus::UNKNOWN, kResourceLimitCode, e.what(), path);
  } catch (const std::bad_alloc& e) {
    return outcome(IntegrityStatus::UNKNOWN, kResourceLimitCode, e.what(), path);
  } catch (const ImageDecoderMissing& e) {
    return outcome(IntegrityStatus::UNKNOWN, kDecoderMissingCode, e.what(), path);
  }
}

// The second chance for a JPEG that lacks its end-of-image marker: its bytes with FF D9 appended,
// identified and decoded again. nullopt when the retry does not apply or fails with a decode
// error; otherwise its outcome.
std::optional<IntegrityOutcome> retry_with_end_marker(const std::filesystem::path& path, const Cancel& cancel) {
  std::vector<std::uint8_t> bytes;
  try {
    ImageInput file = ImageInput::open_file(path);
    std::uint8_t head[2] = {};
    // Appending two bytes cannot turn anything but a JPEG start into a JPEG.
    if (file.read_at(0, head, 2) != 2 || head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
    // The whole file is loaded because the marker is appended in memory; the file on disk is never
    // changed.
    bytes = file.read_all();
  } catch (const ImageDecodeError&) {
    return std::nullopt;
  }
  // A file that already ends in FF D9 would only gain a second marker, so the retry is skipped and
  // the first error stands.
  if (bytes.size() >= 2 && bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9) return std::nullopt;
  bytes.push_back(0xFF);
  bytes.push_back(0xD9);
  // applies starts as true so that a resource limit thrown by identify_image inside the lambda
  // still returns the retried UNKNOWN outcome.
  bool applies = true;
  try {
    const IntegrityOutcome retried = decode_within_limits(path, [&] {
      const auto identity = identify_image(bytes);
      // Only a result still identified as JPEG or MPO counts; anything else keeps the first
      // decode's verdict.
      applies = identity && (identity->format == "JPEG" || identity->format == "MPO");
      if (!applies) return;
      ImageInput input = ImageInput::over_bytes(bytes);
      decode_input(input, cancel);
    });
    if (applies) return retried;
    return std::nullopt;
  } catch (const ImageDecodeError&) {
    return std::nullopt;
  }
}

// The brands of an ftyp box that starts at `box` in `header`: the major brand first, then the
// compatible ones as far as the header reaches.
std::vector<std::string_view> ftyp_brands(std::string_view header, std::size_t box) {
  // The box layout is a 4-byte big-endian size, "ftyp", a 4-byte major brand, a 4-byte minor
  // version (skipped here), then one compatible brand every 4 bytes. Example: a size of 24 at box
  // 0 gives the major brand at 8 and compatible brands at 16 and 20. Boxes smaller than 16 bytes
  // are refused, and end is clamped so a cut header yields only the brands it holds.
  std::vector<std::string_view> brands;
  if (header.size() < box + 12 || header.substr(box + 4, 4) != "ftyp") return brands;
  const auto* p = reinterpret_cast<const std::uint8_t*>(header.data()) + box;
  const std::size_t size = be32(p);
  if (size < 16) return brands;
  brands.push_back(header.substr(box + 8, 4));
  const std::size_t end = std::min(header.size(), box + size);
  for (std::size_t at = box + 16; at + 4 <= end; at += 4) brands.push_back(header.substr(at, 4));
  return brands;
}

// True when any brand in the list equals any wanted brand.
bool has_brand(const std::vector<std::string_view>& brands, std::initializer_list<std::string_view> wanted) {
  return std::any_of(brands.begin(), brands.end(),
                     [&](std::string_view b) { return std::find(wanted.begin(), wanted.end(), b) != wanted.end(); });
}

}  // namespace

// A bare codestream is recognised from its first four bytes. A JP2 file needs its 12-byte
// signature box followed by an ftyp box at offset 12.
std::optional<std::string> container_image_signature(std::string_view header) {
  if (header.substr(0, 4) == std::string_view("\xFF\x4F\xFF\x51", 4)) return "JPEG2000";
  if (header.substr(0, 12) == std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)) {
    const auto brands = ftyp_brands(header, 12);
    // Motion JPEG 2000 major brands, or a missing ftyp box, are refused even when "jp2 " appears
    // among the compatible brands.
    if (brands.empty() || brands.front() == "mjp2" || brands.front() == "mj2s") return std::nullopt;
    if (has_brand(brands, {"jp2 "})) return "JPEG2000";
    return std::nullopt;
  }
  const auto brands = ftyp_brands(header, 0);
  if (brands.empty()) return std::nullopt;
  const std::string_view major = brands.front();
  if (major == "avif" || major == "avis") return "AVIF";
  // For these brands only the major brand decides; wrapping it in a one-element list lets
  // has_brand do the comparison.
  if (has_brand({major}, {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs"})) return "HEIF";
  // mif1 and msf1 do not say which coding is used, so the compatible brands decide between AVIF
  // and HEIF.
  if (major == "mif1" || major == "msf1") return has_brand(brands, {"avif", "avis"}) ? "AVIF" : "HEIF";
  return std::nullopt;
}

// Open failures become nullopt. ImageResourceLimit is not caught, so it reaches the caller.
std::optional<ImageIdentity> identify_image(const std::filesystem::path& path) {
  try {
    const ImageInput input = ImageInput::open_file(path);
    return identify_input(input);
  } catch (const ImageDecodeError&) {
    return std::nullopt;
  }
}

// No file is opened; the span is borrowed only for this call.
std::optional<ImageIdentity> identify_image(std::span<const std::uint8_t> bytes) {
  return identify_input(ImageInput::over_bytes(bytes));
}

// Decodes once and keeps the text of a decode error, then tries the end-marker retry; its outcome
// wins when it applies. Anything thrown by cancel passes through both attempts.
IntegrityOutcome check_image_integrity(const std::filesystem::path& path, const std::function<void()>& cancel) {
  std::string first_error;
  try {
    return decode_within_limits(path, [&] {
      ImageInput input = ImageInput::open_file(path);
      decode_input(input, cancel);
    });
  } catch (const ImageDecodeError& e) {
    first_error = e.what();
  }
  if (auto retried = retry_with_end_marker(path, cancel)) return *retried;
  return outcome(IntegrityStatus::CORRUPTED, kDecodeFailedCode, first_error, path);
}

}  // namespace corvane::media
