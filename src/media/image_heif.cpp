// HEIF and AVIF identification (the format from the ftyp brands, the size from the primary image)
// and a decode of every top-level image through libheif, which reads the file through the input
// and loads only the items it decodes. Which codecs libheif can decode depends on how it was
// built: a coding without a decoder is "decoder missing", never damage.
//
// libheif is loaded on the first HEIF or AVIF file: with its codecs (libde265, x265, dav1d, aom)
// it is the costliest library to load, and most checks meet no such file.
#include <libheif/heif.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "core/platform/platform.h"
#include "media/image_input.h"

namespace corvane::media::image_detail {
namespace {

// The libheif functions used here, bound when the library is first needed.
struct HeifLibrary {
  decltype(&::heif_context_alloc) heif_context_alloc = nullptr;
  decltype(&::heif_context_free) heif_context_free = nullptr;
  decltype(&::heif_context_get_image_handle) heif_context_get_image_handle = nullptr;
  decltype(&::heif_context_get_list_of_top_level_image_IDs) heif_context_get_list_of_top_level_image_IDs = nullptr;
  decltype(&::heif_context_get_number_of_top_level_images) heif_context_get_number_of_top_level_images = nullptr;
  decltype(&::heif_context_get_primary_image_handle) heif_context_get_primary_image_handle = nullptr;
  decltype(&::heif_context_read_from_reader) heif_context_read_from_reader = nullptr;
  decltype(&::heif_context_set_max_decoding_threads) heif_context_set_max_decoding_threads = nullptr;
  decltype(&::heif_context_set_maximum_image_size_limit) heif_context_set_maximum_image_size_limit = nullptr;
  decltype(&::heif_decode_image) heif_decode_image = nullptr;
  decltype(&::heif_decoding_options_alloc) heif_decoding_options_alloc = nullptr;
  decltype(&::heif_decoding_options_free) heif_decoding_options_free = nullptr;
  decltype(&::heif_image_handle_get_height) heif_image_handle_get_height = nullptr;
  decltype(&::heif_image_handle_get_width) heif_image_handle_get_width = nullptr;
  decltype(&::heif_image_handle_release) heif_image_handle_release = nullptr;
  decltype(&::heif_image_release) heif_image_release = nullptr;
  decltype(&::heif_init) heif_init = nullptr;
  std::string error;  // why the library could not be loaded; empty when it was
};

const HeifLibrary& heif_library() {
  static const HeifLibrary library = [] {
    HeifLibrary api;
    try {
      void* handle = core::platform::load_module("libheif.so.1");  // never closed
      const auto bind = [&](auto& field, const char* name) {
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(core::platform::module_symbol(handle, name));
        if (field == nullptr && api.error.empty()) api.error = std::string("libheif has no ") + name;
      };
    bind(api.heif_context_alloc, "heif_context_alloc");
    bind(api.heif_context_free, "heif_context_free");
    bind(api.heif_context_get_image_handle, "heif_context_get_image_handle");
    bind(api.heif_context_get_list_of_top_level_image_IDs, "heif_context_get_list_of_top_level_image_IDs");
    bind(api.heif_context_get_number_of_top_level_images, "heif_context_get_number_of_top_level_images");
    bind(api.heif_context_get_primary_image_handle, "heif_context_get_primary_image_handle");
    bind(api.heif_context_read_from_reader, "heif_context_read_from_reader");
    bind(api.heif_context_set_max_decoding_threads, "heif_context_set_max_decoding_threads");
    bind(api.heif_context_set_maximum_image_size_limit, "heif_context_set_maximum_image_size_limit");
    bind(api.heif_decode_image, "heif_decode_image");
    bind(api.heif_decoding_options_alloc, "heif_decoding_options_alloc");
    bind(api.heif_decoding_options_free, "heif_decoding_options_free");
    bind(api.heif_image_handle_get_height, "heif_image_handle_get_height");
    bind(api.heif_image_handle_get_width, "heif_image_handle_get_width");
    bind(api.heif_image_handle_release, "heif_image_handle_release");
    bind(api.heif_image_release, "heif_image_release");
    bind(api.heif_init, "heif_init");
    } catch (const std::exception& e) {
      api.error = e.what();
    }
    return api;
  }();
  return library;
}

// A libheif function; the library must have been loaded (see open()).
#define HEIF(name) (heif_library().name)

// libheif refuses images of more than this many pixels per side squared; with the square root of
// our upper level it refuses what we would refuse, also for images we do not ask about.
const int kHeifSideLimit = static_cast<int>(std::sqrt(double(kImagePixelErrorLimit)));

struct Cursor {
  const ImageInput* input;
  std::int64_t position = 0;
};

std::int64_t get_position(void* user) { return static_cast<Cursor*>(user)->position; }

int read_proc(void* dst, std::size_t size, void* user) {
  auto* c = static_cast<Cursor*>(user);
  if (c->input->read_at(static_cast<std::uint64_t>(c->position), dst, size) != size) return -1;
  c->position += static_cast<std::int64_t>(size);
  return 0;
}

int seek_proc(std::int64_t position, void* user) {
  auto* c = static_cast<Cursor*>(user);
  if (position < 0 || static_cast<std::uint64_t>(position) > c->input->size()) return -1;
  c->position = position;
  return 0;
}

heif_reader_grow_status wait_for_file_size(std::int64_t target, void* user) {
  const auto* c = static_cast<Cursor*>(user);
  return target >= 0 && static_cast<std::uint64_t>(target) <= c->input->size() ? heif_reader_grow_status_size_reached
                                                                                : heif_reader_grow_status_size_beyond_eof;
}

const heif_reader kReader = {1, get_position, read_proc, seek_proc, wait_for_file_size};

// Each holder releases what it holds; it holds something only once the library is loaded.
struct Context {
  heif_context* ctx = nullptr;
  ~Context() {
    if (ctx) HEIF(heif_context_free)(ctx);
  }
};

struct Handle {
  heif_image_handle* handle = nullptr;
  ~Handle() {
    if (handle) HEIF(heif_image_handle_release)(handle);
  }
};

struct Image {
  heif_image* image = nullptr;
  ~Image() {
    if (image) HEIF(heif_image_release)(image);
  }
};

struct Options {
  heif_decoding_options* options = HEIF(heif_decoding_options_alloc)();
  ~Options() {
    if (options) HEIF(heif_decoding_options_free)(options);
  }
};

bool is_sequence_brand(std::string_view brand) {
  for (const char* b : {"hevc", "hevx", "hevm", "hevs", "msf1", "avis"}) {
    if (brand == b) return true;
  }
  return false;
}

std::string major_brand(const ImageInput& input) {
  char brand[4] = {};
  if (input.read_at(8, brand, 4) != 4) return {};
  return std::string(brand, 4);
}

// Turns a libheif error into ours: codecs or features libheif lacks are a missing decoder;
// security limits are a resource limit; everything else is damaged content.
void throw_on_error(const heif_error& error, const ImageInput& input, const std::string& where) {
  if (error.code == heif_error_Ok) return;
  const std::string text = "HEIF " + where + ": " + (error.message ? error.message : "decode error");
  switch (error.code) {
    case heif_error_Memory_allocation_error:
      if (error.subcode == heif_suberror_Security_limit_exceeded) throw ImageResourceLimit(text);
      throw ImageOutOfMemory(text);
    case heif_error_Unsupported_feature:
    case heif_error_Unsupported_filetype:
    case heif_error_Plugin_loading_error:
      throw ImageDecoderMissing(text);
    case heif_error_Invalid_input:
      // An image sequence stored only as a track, without image items, is not read by libheif.
      if (error.subcode == heif_suberror_No_meta_box && is_sequence_brand(major_brand(input))) {
        throw ImageDecoderMissing(text + " (image sequence without still images is not supported)");
      }
      throw ImageDecodeError(text);
    default:
      throw ImageDecodeError(text);
  }
}

void open(Context& c, Cursor& cursor) {
  if (const std::string& error = heif_library().error; !error.empty()) {
    throw ImageDecoderMissing("HEIF: the codec library cannot be loaded: " + error);
  }
  // Registers the built-in codecs once for the process; never undone, as other threads may be
  // decoding.
  static const bool initialised = [] { return HEIF(heif_init)(nullptr).code == heif_error_Ok; }();
  if (!initialised) throw ImageDecoderMissing("HEIF: the codec library cannot be initialised");
  c.ctx = HEIF(heif_context_alloc)();
  if (!c.ctx) throw ImageOutOfMemory("cannot create the HEIF reader");
  HEIF(heif_context_set_maximum_image_size_limit)(c.ctx, kHeifSideLimit);
  // The media checks decode many files at once; libheif adds no threads of its own.
  HEIF(heif_context_set_max_decoding_threads)(c.ctx, 0);
  throw_on_error(HEIF(heif_context_read_from_reader)(c.ctx, &kReader, &cursor, nullptr), *cursor.input, "header");
}

}  // namespace

std::optional<ImageIdentity> identify_heif(const ImageInput& input) {
  std::uint8_t head[256];  // enough for the brands
  const std::size_t n = input.read_at(0, head, sizeof head);
  const auto format = container_image_signature(std::string_view(reinterpret_cast<const char*>(head), n));
  if (!format || *format == "JPEG2000") return std::nullopt;
  Context c;
  Cursor cursor{&input};
  Handle primary;
  try {
    open(c, cursor);
    throw_on_error(HEIF(heif_context_get_primary_image_handle)(c.ctx, &primary.handle), input, "primary image");
  } catch (const ImageResourceLimit&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const int width = HEIF(heif_image_handle_get_width)(primary.handle);
  const int height = HEIF(heif_image_handle_get_height)(primary.handle);
  if (width <= 0 || height <= 0) return std::nullopt;
  check_pixel_limit(std::uint64_t(width), std::uint64_t(height));
  return ImageIdentity{*format, std::uint64_t(width), std::uint64_t(height)};
}

void decode_heif(ImageInput& input, const Cancel& cancel) {
  Context c;
  Cursor cursor{&input};
  open(c, cursor);
  const int count = HEIF(heif_context_get_number_of_top_level_images)(c.ctx);
  if (count <= 0) throw ImageDecodeError("image contains no decodable frame");
  std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
  HEIF(heif_context_get_list_of_top_level_image_IDs)(c.ctx, ids.data(), count);
  Options options;
  if (!options.options) throw ImageOutOfMemory("cannot allocate the HEIF decoding options");
  options.options->ignore_transformations = 1;  // rotation and mirroring need a second buffer
  options.options->convert_hdr_to_8bit = 0;
  options.options->strict_decoding = 1;
  int number = 0;
  for (const heif_item_id id : ids) {
    ++number;
    const std::string where = "image " + std::to_string(number);
    Handle handle;
    throw_on_error(HEIF(heif_context_get_image_handle)(c.ctx, id, &handle.handle), input, where);
    const int width = HEIF(heif_image_handle_get_width)(handle.handle);
    const int height = HEIF(heif_image_handle_get_height)(handle.handle);
    if (width <= 0 || height <= 0) throw ImageDecodeError("HEIF " + where + " has no pixels");
    check_pixel_limit(std::uint64_t(width), std::uint64_t(height));
    Image image;
    throw_on_error(HEIF(heif_decode_image)(handle.handle, &image.image, heif_colorspace_undefined, heif_chroma_undefined,
                                     options.options),
                   input, where);
    poll(cancel);
  }
}

}  // namespace corvane::media::image_detail
