// In-process image codecs for the media checks: identification of JPEG (and MPO), PNG (and APNG),
// GIF, BMP, TIFF (classic and BigTIFF), WebP, JPEG 2000 (JP2 files and bare codestreams),
// HEIF/AVIF, PNM (P1-P7), ICO and CUR, TGA and PSD (and PSB) files from their headers without
// decoding pixels, and the full-decode integrity check that tells damaged images from sound ones.
//
// Decoding is streamed (row by row, strip by strip, frame by frame), so memory stays small even
// for images close to the pixel limit; images above it are refused before anything is allocated.
// Every function is safe to call from several threads at once (on the same or different files):
// no global decoder state is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "media/media_types.h"

namespace corvane::media {

// The two pixel-count levels (width × height of one frame) at which an image is refused as a
// possible decompression bomb. Both raise ImageResourceLimit.
inline constexpr std::uint64_t kImagePixelWarningLimit = 89'478'485;
inline constexpr std::uint64_t kImagePixelErrorLimit = 2 * kImagePixelWarningLimit;

// An image (or one of its frames) has more pixels than kImagePixelWarningLimit.
class ImageResourceLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the header says: the decoder's upper-case format name ("JPEG", "MPO", "PNG", "GIF", "BMP",
// "TIFF", "WEBP", "JPEG2000", "HEIF", "AVIF", "PNM" for every Netpbm kind, "ICO", "CUR", "TGA",
// "PSD" for PSD and PSB) and the size of the (first) image; for GIF, APNG and animated WebP the
// canvas, for HEIF and AVIF the primary image.
struct ImageIdentity {
  std::string format;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const ImageIdentity&) const = default;
};

// Identifies an image from its header, reading only as much of the file as needed (for JPEG the
// markers up to the frame header). nullopt for content that is no image of the formats above, an
// invalid header, or a file that cannot be read. Throws ImageResourceLimit when the image has too
// many pixels.
std::optional<ImageIdentity> identify_image(const std::filesystem::path& path);
std::optional<ImageIdentity> identify_image(std::span<const std::uint8_t> bytes);

// The image formats whose signature is not a plain magic number, from a file's first bytes (the
// more of the first few hundred, the better): "JPEG2000" for a JP2 file (signature box and a
// "jp2 " brand, not Motion JPEG 2000) or a bare codestream (SOC followed by SIZ), "HEIF" or "AVIF"
// for an ISO base media file whose major brand is a HEIF image or image-sequence brand (heic,
// heix, hevc, hevx, heim, heis, hevm, hevs, mif1, msf1, avif, avis; mif1 and msf1 are AVIF when
// the compatible brands name avif or avis). nullopt otherwise.
std::optional<std::string> container_image_signature(std::string_view header);

// The full-decode integrity check of one image file. Truncated data and decoder warnings that mean
// damaged data are errors. JPEG and MPO files are judged by their primary image, every other
// format by all its frames. A decode that fails is retried once on the file's bytes with an
// end-of-image marker (FF D9) appended, so a JPEG whose only fault is a missing final marker is
// normal. Outcomes: NORMAL; (UNKNOWN, "image_resource_limit", text) for too many pixels or no
// memory; (UNKNOWN, "media_decoder_unsupported", text) when this machine has no decoder for the
// content's coding (a HEIF/AVIF codec missing from the codec library); (CORRUPTED,
// "image_decode_failed", the first error's text) otherwise; texts cleaned.
// `cancel` is called between frames and every few rows; whatever it throws propagates.
IntegrityOutcome check_image_integrity(const std::filesystem::path& path,
                                       const std::function<void()>& cancel = {});

}  // namespace corvane::media
