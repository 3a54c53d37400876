// GCC (Linux and MinGW alike): type names are mangled by the Itanium ABI and the compiler's
// runtime demangles them; one file serves both platforms.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "core/platform/demangle.h"

namespace corvane::core::platform {

std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  const char* mangled = type.name();
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled != nullptr ? demangled.get() : mangled;
}

}  // namespace corvane::core::platform
