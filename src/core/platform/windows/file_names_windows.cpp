/*
 * Answers whether a name is reserved by asking is_windows_device_name.
 */
#include "core/path_text.h"
#include "core/platform/file_names.h"

namespace corvane::core::platform {

bool is_reserved_file_name(std::string_view name) { return is_windows_device_name(name); }

}  // namespace corvane::core::platform
