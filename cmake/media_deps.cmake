# The codec libraries of the media layer: GDCM for DICOM, and libjpeg(-turbo), libpng, giflib,
# libtiff, libwebp (with its demux and mux parts), OpenJPEG and libheif for images. Defines the
# INTERFACE target corvane_media_deps; the media code links it and nothing else needs to.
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
  gdcmMSFF gdcmDSED gdcmCommon
  JPEG::JPEG PNG::PNG GIF::GIF TIFF::TIFF PkgConfig::WEBP PkgConfig::OPENJPEG PkgConfig::HEIF)
# GDCM's headers are third-party code: keep our strict warnings away from them.
get_target_property(_corvane_gdcm_includes gdcmMSFF INTERFACE_INCLUDE_DIRECTORIES)
if(_corvane_gdcm_includes)
  target_include_directories(corvane_media_deps SYSTEM INTERFACE ${_corvane_gdcm_includes})
endif()
