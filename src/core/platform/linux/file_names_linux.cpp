/*
 * is_reserved_file_name answers false for every name on Linux.
 */
#include "core/platform/file_names.h"

namespace corvane::core::platform {

bool is_reserved_file_name(std::string_view) { return false; }

}  // namespace corvane::core::platform
