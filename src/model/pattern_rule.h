// Pattern rules of the metadata schema (`valueRange` of type "pattern").
//
// The manifests write their expressions in the platform's dialect: the `re` syntax of the
// scripting language the platform runs on, with Unicode semantics, where the whole value must
// match. PCRE2 reads many of its forms differently (`\uXXXX`, `{,n}`, `\Z`, `\v`, `[[:x:]]`,
// `\p{..}`, ...), so `translate_pattern` rewrites an expression into PCRE2 syntax with the
// dialect's meaning before it is compiled, and refuses what the dialect refuses with the
// dialect's own wording ("bad escape \p at position 3").
//
// A `PatternRule` is immutable after construction and may be matched from several threads at
// once; each thread keeps its own PCRE2 match data and JIT stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// An expression the dialect (or PCRE2 after translation) refuses; the message is the compiler's.
class PatternSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An expression rewritten into PCRE2 syntax, and whether it keeps Unicode semantics for `\b`,
// `\B` and caseless matching (the dialect's `(?a)` flag turns them to ASCII).
struct TranslatedPattern {
  std::string pcre2;
  bool unicode = true;
};

// Rewrites an expression of the manifests' dialect into PCRE2 syntax with the same meaning.
// Throws PatternSyntaxError for an expression the dialect refuses.
TranslatedPattern translate_pattern(std::string_view expression);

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
