#include "media/unsupported_decoder.h"

#include <regex>
#include <string>

namespace corvane::media {

bool names_unsupported_decoder(std::string_view cleaned_detail) {
  // Searching with a const regex from several threads at once is safe.
  static const std::regex pattern(std::string(kUnsupportedDecoderPattern),
                                  std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return std::regex_search(cleaned_detail.begin(), cleaned_detail.end(), pattern);
}

}  // namespace corvane::media
