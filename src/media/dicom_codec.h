// DICOM through GDCM for the media checks: a strict header read that tells DICOM files with image
// pixel data from those without (values are never loaded), and the full-decode integrity check
// that decodes every frame with the decoder of the file's transfer syntax.
//
// GDCM (as Debian builds it, with its assertions on) may abort or crash on a damaged file, so it
// parses and decodes in a forked child process with a capped address space; a child that dies is
// a verdict like any other. Every function is safe to call from several threads at once. GDCM's
// own messages are routed, per thread, into the detail texts of the check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "media/media_types.h"

namespace corvane::media {

enum class DicomHeader { NOT_DICOM, NO_PIXEL_DATA, PIXEL_DATA };

// NOT_DICOM unless the file has the 128-byte preamble and the "DICM" marker and its header parses
// (an unreadable file is NOT_DICOM too); otherwise whether any of PixelData (7FE0,0010),
// FloatPixelData (7FE0,0008) or DoubleFloatPixelData (7FE0,0009) is present. Element values are
// skipped, not loaded.
DicomHeader read_dicom_header(const std::filesystem::path& path);

// The full-decode integrity check of one DICOM file. Outcomes: NORMAL;
// (UNKNOWN, "dicom_pixel_data_missing", "DICOM file has no image Pixel Data");
// (UNKNOWN, "dicom_resource_limit", text) when memory runs out or the decoded frames would exceed
// kDicomMaxDecodedBytes; (UNKNOWN, "dicom_decoder_unsupported", text) when the error text names a
// missing decoder; (UNKNOWN, "dicom_read_failed", text) for an operating-system error;
// (CORRUPTED, "dicom_decode_failed", text) for every other error, including pixel data shorter
// than its attributes declare, a decoder that aborts, and no decodable frame. Texts are cleaned.
// `cancel` is called before, about every quarter second during, and after the decode; whatever it
// throws propagates (the decoding child is killed first).
IntegrityOutcome check_dicom_integrity(const std::filesystem::path& path, const std::function<void()>& cancel = {});

// The most decoded pixel bytes the check allocates for one file. The reading and decoding run in
// a child process whose address space may grow by twice that (and a little more) at most.
inline constexpr std::uint64_t kDicomMaxDecodedBytes = std::uint64_t(1) << 30;

}  // namespace corvane::media
