/*
 * Checks readable_type_name on a built-in type, a standard exception, one of the program's own
 * exceptions and a type in a nested named namespace. The mangled name is streamed so that a
 * failure shows it.
 */
#include "core/platform/demangle.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/cancellation.h"

namespace corvane::core::platform {
namespace demangle_probe {
// Kept outside the anonymous namespace so its full name has a plain spelling.
struct Probe {};
}  // namespace demangle_probe
namespace {

TEST(ReadableTypeName, SpellsTypesAsTheSourceDoes) {
  const std::out_of_range standard("x");
  const TaskCancellationRequested ours("x");
  const std::pair<const std::type_info&, std::string> cases[] = {
      {typeid(int), "int"},
      {typeid(standard), "std::out_of_range"},
      {typeid(ours), "corvane::core::TaskCancellationRequested"},
      {typeid(demangle_probe::Probe), "corvane::core::platform::demangle_probe::Probe"},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(readable_type_name(type), expected) << type.name();
}

}  // namespace
}  // namespace corvane::core::platform
