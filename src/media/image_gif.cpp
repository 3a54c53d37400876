// GIF identification from the logical screen, and a decode of every frame line by line through
// giflib (extensions read and skipped), up to the trailer or, when only the trailer is missing,
// the end of the file.
#include <gif_lib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/image_input.h"

namespace corvane::media::image_detail {

std::optional<ImageIdentity> identify_gif(const ImageInput& input) {
  std::uint8_t b[10];
  if (input.read_at(0, b, sizeof b) != sizeof b) return std::nullopt;
  const std::uint64_t width = le16(b + 6);
  const std::uint64_t height = le16(b + 8);
  if (width == 0 || height == 0) return std::nullopt;
  check_pixel_limit(width, height);
  return ImageIdentity{"GIF", width, height};
}

namespace {

int read_data(GifFileType* gif, GifByteType* dst, int count) {
  auto* input = static_cast<ImageInput*>(gif->UserData);
  return count <= 0 ? 0 : static_cast<int>(input->read(dst, static_cast<std::size_t>(count)));
}

struct GifCloser {
  GifFileType* gif = nullptr;
  ~GifCloser() {
    int ignored = 0;
    if (gif) DGifCloseFile(gif, &ignored);
  }
};

[[noreturn]] void fail(int code, const std::string& where) {
  const char* text = GifErrorString(code);
  const std::string message = std::string(text ? text : "GIF decode error") + " (" + where + ")";
  if (code == D_GIF_ERR_NOT_ENOUGH_MEM) throw ImageOutOfMemory(message);
  throw ImageDecodeError(message);
}

}  // namespace

void decode_gif(ImageInput& input, const Cancel& cancel) {
  input.seek(0);
  int error = 0;
  GifCloser closer;
  closer.gif = DGifOpen(&input, read_data, &error);
  if (!closer.gif) fail(error, "header");
  GifFileType* gif = closer.gif;
  check_pixel_limit(std::uint64_t(std::max(gif->SWidth, 0)), std::uint64_t(std::max(gif->SHeight, 0)));

  int frames = 0;
  std::vector<GifPixelType> line;
  for (;;) {
    // A file that ends where the next record would begin lacks only its trailer (0x3B), which
    // many writers leave out: its frames are whole.
    if (frames > 0 && input.tell() == input.size()) break;
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) fail(gif->Error, "after frame " + std::to_string(frames));
    if (record == TERMINATE_RECORD_TYPE) break;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) fail(gif->Error, "extension");
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail(gif->Error, "extension");
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) throw ImageDecodeError("GIF file holds an unknown record");
    if (DGifGetImageDesc(gif) == GIF_ERROR) fail(gif->Error, "frame " + std::to_string(frames + 1));
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) {
      throw ImageDecodeError("GIF frame " + std::to_string(frames + 1) + " has no pixels");
    }
    check_pixel_limit(std::uint64_t(desc.Width), std::uint64_t(desc.Height));
    ++frames;
    line.resize(std::size_t(desc.Width));
    for (int y = 0; y < desc.Height; ++y) {
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) {
        fail(gif->Error, "frame " + std::to_string(frames) + ", line " + std::to_string(y));
      }
      if ((y & 255) == 255) poll(cancel);
    }
    // The handle keeps a description (and local palette) of every frame read; dropping them keeps
    // memory flat however many frames the file holds.
    GifFreeSavedImages(gif);
    gif->SavedImages = nullptr;
    gif->ImageCount = 0;  // the next description goes into a fresh array
    poll(cancel);
  }
  if (frames == 0) throw ImageDecodeError("image contains no decodable frame");
}

}  // namespace corvane::media::image_detail
