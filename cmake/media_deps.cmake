# The codec libraries of the media layer: libjpeg(-turbo), libpng, giflib, libtiff, libwebp (with
# its demux and mux parts), OpenJPEG and libheif (headers only: it is loaded at run time) for
# images. Defines the INTERFACE target corvane_media_deps, which the media code links, and
# corvane_gdcm, GDCM for DICOM, which only the DICOM module (and the tests' fixture makers) link:
# the media code sees GDCM's headers alone.
include_guard(GLOBAL)

find_package(GDCM REQUIRED CONFIG)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(GIF REQUIRED)
find_package(TIFF REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux libwebpmux)
pkg_check_modules(OPENJPEG REQUIRED IMPORTED_TARGET libopenjp2)
pkg_check_modules(HEIF REQUIRED IMPORTED_TARGET libheif)

add_library(corvane_media_deps INTERFACE)
target_link_libraries(corvane_media_deps INTERFACE
  JPEG::JPEG PNG::PNG GIF::GIF TIFF::TIFF PkgConfig::WEBP PkgConfig::OPENJPEG)
# libheif is loaded at run time on the first HEIF/AVIF file (image_heif.cpp): its headers only.
target_include_directories(corvane_media_deps SYSTEM INTERFACE ${HEIF_INCLUDE_DIRS})
# GDCM's headers are third-party code: keep our strict warnings away from them.
get_target_property(_corvane_gdcm_includes gdcmMSFF INTERFACE_INCLUDE_DIRECTORIES)
if(_corvane_gdcm_includes)
  target_include_directories(corvane_media_deps SYSTEM INTERFACE ${_corvane_gdcm_includes})
endif()
add_library(corvane_gdcm INTERFACE)
target_link_libraries(corvane_gdcm INTERFACE gdcmMSFF gdcmDSED gdcmCommon JPEG::JPEG)
if(_corvane_gdcm_includes)
  target_include_directories(corvane_gdcm SYSTEM INTERFACE ${_corvane_gdcm_includes})
endif()
