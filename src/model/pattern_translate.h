// Dialect translation for the pattern rules of the metadata schema (`valueRange` of type
// "pattern").
//
// The manifests write their expressions in the platform's dialect: the `re` syntax of the
// scripting language the platform runs on, with Unicode semantics, where the whole value must
// match. PCRE2 reads many of its forms differently (`\uXXXX`, `{,n}`, `\Z`, `\v`, `[[:x:]]`,
// `\p{..}`, ...), so `translate_pattern` rewrites an expression into PCRE2 syntax with the
// dialect's meaning before it is compiled (pattern_rule.h), and refuses what the dialect refuses
// with the dialect's own wording ("bad escape \p at position 3").
//
// Pure function; thread-safe.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::model {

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

}  // namespace corvane::model
