// DICOM through GDCM for the media checks: a strict header read that tells DICOM files with image
// pixel data from those without (values are never loaded), and the full-decode integrity check
// that decodes every frame with the decoder of the file's transfer syntax.
//
// GDCM (as Debian builds it, with its assertions on) may abort or crash on a damaged file, so it
// parses and decodes in a forked child process with a capped address space; a child that dies is
// a verdict like any other. Every function is safe to call from several threads at once. GDCM's
// own messages are routed, per thread, into the detail texts of the check. GDCM itself is in the
// DICOM module (dicom_decoder.h), which the first file with a DICOM meta header loads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "media/media_types.h"

namespace corvane::media {

enum class DicomHeader { NOT_DICOM, NO_PIXEL_DATA, PIXEL_DATA, UNREADABLE };

struct DicomHeaderRead {
  DicomHeader kind = DicomHeader::NOT_DICOM;
  // With UNREADABLE, the probe verdict: "media_probe_timeout" or "media_probe_failed", and a cleaned
  // detail.
  std::string code;
  std::string detail;
};

// NOT_DICOM unless the file has the 128-byte preamble, the "DICM" marker and a readable meta
// header (group 0002) naming a transfer syntax; such a file is DICOM whatever that syntax is (an
// unreadable file is NOT_DICOM too). For a DICOM file, whether any of PixelData (7FE0,0010),
// FloatPixelData (7FE0,0008) or DoubleFloatPixelData (7FE0,0009) is present; element values are
// skipped, not loaded. A data set GDCM cannot parse (an unknown transfer syntax, damage) counts as
// PIXEL_DATA: the integrity check reports on it.
// The data set is parsed in a child process with `timeout` (MEDIA_PROBE_TIMEOUT_SECONDS) as its time limit:
// UNREADABLE when the child outruns it or cannot be started (the file is never parsed in this
// process). `cancel` is called about every quarter second while the child runs; whatever it throws
// propagates after the child is killed.
DicomHeaderRead read_dicom_header(const std::filesystem::path& path, std::chrono::seconds timeout,
                                  const std::function<void()>& cancel = {});

// The full-decode integrity check of one DICOM file. Outcomes: NORMAL;
// (UNKNOWN, "dicom_pixel_data_missing", "DICOM file has no image Pixel Data");
// (UNKNOWN, "dicom_resource_limit", text) when memory runs out, the decoded frames would exceed
// kDicomMaxDecodedBytes or the decode outruns `timeout` (MEDIA_DECODE_TIMEOUT_SECONDS);
// (UNKNOWN, "dicom_decoder_unsupported", text) when the error text names a missing decoder (a
// transfer syntax without one says "no decoder for transfer syntax ..."); (UNKNOWN,
// "dicom_read_failed", text) for an operating-system error, including no child process to read in;
// (CORRUPTED, "dicom_decode_failed", text) for every other error, including pixel data shorter
// than its attributes declare, a decoder that aborts, and no decodable frame. Texts are cleaned.
//
// Encapsulated (compressed) pixel data is checked as a whole before GDCM decodes it: the items
// must end with the sequence delimiter, every fragment must hold its declared length, the basic
// offset table must point at fragments, and there must be a frame for every declared frame. Each
// frame must then decode cleanly: 8-bit JPEG frames through libjpeg-turbo with every damage
// warning an error, other JPEG frames and JPEG 2000 frames must end with their end marker, RLE
// frames must fill every segment, and what the codecs inside GDCM report about damaged data while
// decoding (libjpeg's corrupt-data warnings, OpenJPEG's and CharLS's errors) fails the file.
// `cancel` is called before, about every quarter second during, and after the decode; whatever it
// throws propagates (the decoding child is killed first).
IntegrityOutcome check_dicom_integrity(const std::filesystem::path& path, std::chrono::seconds timeout,
                                       const std::function<void()>& cancel = {});

// The most decoded pixel bytes the check allocates for one file. The reading and decoding run in
// a child process whose address space may grow by twice that (and a little more) at most.
inline constexpr std::uint64_t kDicomMaxDecodedBytes = std::uint64_t(1) << 30;

}  // namespace corvane::media
