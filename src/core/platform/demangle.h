// The name of a type as its source spells it ("std::out_of_range"), for diagnostics that tell
// which kind of error a failing step raised. The compiler's own type names are mangled on some
// platforms; this gives the readable form everywhere. Thread-safe.
#pragma once

#include <string>
#include <typeinfo>

namespace corvane::core::platform {

// The readable name of `type`; the compiler's name unchanged when it cannot be made readable.
std::string readable_type_name(const std::type_info& type);

}  // namespace corvane::core::platform
