// The GDCM side of the DICOM codec, built as a module of its own (libcorvane_dicom.so) that the
// program loads on the first DICOM file it meets: GDCM builds its dictionaries when it is loaded,
// which a check without DICOM files should not pay for at start. The module depends on GDCM and
// libjpeg alone, never on the program, and its entry points are plain C functions. The program
// calls them only in the child processes of the DICOM codec (dicom_codec.h), which cleans the
// texts and turns the answers into verdicts.
#pragma once

#include <cstddef>

// The module is built with hidden symbols; its entry points are the only ones it shows.
#define CORVANE_DICOM_ENTRY __attribute__((visibility("default")))

extern "C" {

// The DicomHeader value (as an int) of the file's header read through GDCM; the file's preamble
// and meta header were found already.
using CorvaneDicomHeaderKind = int (*)(const char* path);
CORVANE_DICOM_ENTRY int corvane_dicom_header_kind(const char* path);

// The full-decode check of the file after its meta header. The answer is a text of
// `*length` bytes allocated with malloc (the caller frees it); its first byte says what it is:
//   'N'          every frame decoded cleanly
//   'M'          the file has no image pixel data
//   'L' TEXT     a resource limit was reached (memory, decoded size)
//   'F' 'o' TEXT the decode failed; 'o' is '1' when the operating system refused the file, else '0'
// nullptr when no memory was left for the answer.
using CorvaneDicomCheck = char* (*)(const char* path, std::size_t* length);
CORVANE_DICOM_ENTRY char* corvane_dicom_check(const char* path, std::size_t* length);

}  // extern "C"

// The module's file name beside the program and its entry points' names.
inline constexpr const char* kDicomModuleFile = "libcorvane_dicom.so";
inline constexpr const char* kDicomHeaderKindSymbol = "corvane_dicom_header_kind";
inline constexpr const char* kDicomCheckSymbol = "corvane_dicom_check";
