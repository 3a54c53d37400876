/*
 * On Linux, path text is normalized by the POSIX rules.
 */
#include "core/path_text.h"

namespace corvane::core {

std::string normalize_path_text(std::string_view path) { return normalize_posix_path_text(path); }

}  // namespace corvane::core
