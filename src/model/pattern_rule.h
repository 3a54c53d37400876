// Pattern rules of the metadata schema (`valueRange` of type "pattern"): an expression of the
// manifests' dialect, translated into PCRE2 syntax (pattern_translate.h), compiled once with JIT,
// UTF mode and match limits, and matched against whole values.
//
// A `PatternRule` is immutable after construction and may be matched from several threads at
// once; each thread keeps its own PCRE2 match data and JIT stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/pattern_translate.h"

namespace corvane::model {

// PCRE2's match limit for one value against one pattern. A match that reaches it is reported as
// an "invalid_pattern_rule" warning instead of a verdict, so no pattern can hang a task.
inline constexpr std::uint32_t kPatternMatchLimit = 1'000'000;
// Largest JIT stack of one worker thread for the first attempt.
inline constexpr std::size_t kPatternJitStackBytes = 4 * 1024 * 1024;
// A value of at least this many bytes that hits a resource limit is matched once more with limits
// grown with its length (`kPatternRetryMatchPerByte` steps, `kPatternRetryStackPerByte` bytes of
// JIT stack per byte of value), capped below, before the pattern is reported as undecided. A
// catastrophic pattern needs exponentially many steps and still stops at the larger limit.
inline constexpr std::size_t kPatternRetryMinBytes = 4096;
inline constexpr std::uint32_t kPatternRetryMatchPerByte = 200;
inline constexpr std::uint32_t kPatternRetryMatchLimit = 200'000'000;
inline constexpr std::size_t kPatternRetryStackPerByte = 512;
inline constexpr std::size_t kPatternRetryStackBytes = 256 * 1024 * 1024;

// One compiled expression, matched against whole values.
class PatternRule {
 public:
  // Throws PatternSyntaxError when the expression does not compile.
  explicit PatternRule(std::string_view expression);
  PatternRule(const PatternRule&) = delete;
  PatternRule& operator=(const PatternRule&) = delete;
  ~PatternRule();

  // True for a whole-value match, false for none; nullopt with `error` set when the match could
  // not decide even with the larger limits (match limit, out of memory, JIT stack exhausted).
  std::optional<bool> matches(std::string_view value, std::string& error) const;

 private:
  struct Code;
  Code* code_;
};

}  // namespace corvane::model
