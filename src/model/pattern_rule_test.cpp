/*
 * Parameterized tests that compile each row's expression into a PatternRule and compare the
 * outcome with the verdict the manifests' dialect gives for a whole-value match. Every row goes
 * through one test body: a PatternSyntaxError from the constructor must meet a kInvalid row, and
 * otherwise the optional result of `matches` is checked against kMatch, kNoMatch or kUndecided.
 * The suites group rows by feature: Unicode classes, escapes, quantifiers, flags, groups and long
 * values that approach the match limits. A row with a message also pins the exact error text,
 * including its position.
 */
#include "model/pattern_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace corvane::model {
namespace {

// kInvalid means the constructor throws PatternSyntaxError; kUndecided means `matches` returns
// nullopt and sets its error text.
enum class Verdict { kMatch, kNoMatch, kInvalid, kUndecided };

// One row: an expression of the manifests' dialect, a value and the dialect's verdict for a
// whole-value match. For kInvalid and kUndecided rows `message`, when set, is the exact text.
struct Row {
  std::string pattern;
  std::string value;
  Verdict verdict;
  std::string message = {};
};

// Printed by gtest for a failing row; values of hundreds of thousands of bytes appear only as
// their size.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "pattern '" << r.pattern << "' value of " << r.value.size() << " bytes";
}

// U+4E2D U+6587 ("Chinese") and other texts used below, spelled as UTF-8 bytes.
const std::string kZhong = "\xE4\xB8\xAD", kWen = "\xE6\x96\x87";
const std::string kFullWidthOneTwo = "\xEF\xBC\x91\xEF\xBC\x92";  // U+FF11 U+FF12
const std::string kIdeographicSpace = "\xE3\x80\x80";             // U+3000
const std::string kKelvin = "\xE2\x84\xAA";                       // U+212A
const std::string kGrinning = "\xF0\x9F\x98\x80";                 // U+1F600

// Builds the long values of the LongValues suite; n of 0 gives an empty string.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class PatternDialectTest : public ::testing::TestWithParam<Row> {};

TEST_P(PatternDialectTest, GivesTheDialectsVerdict) {
  const Row& row = GetParam();
  std::optional<bool> matched;
  std::string error;
  // Construction and matching share one try, so the rule exists only where its verdict is read;
  // only PatternSyntaxError is caught.
  try {
    const PatternRule rule(row.pattern);
    matched = rule.matches(row.value, error);
  } catch (const PatternSyntaxError& e) {
    EXPECT_EQ(row.verdict, Verdict::kInvalid) << "refused: " << e.what();
    if (!row.message.empty()) {
      EXPECT_EQ(e.what(), row.message);
    }
    // A refused expression has nothing left to match, so the row ends here.
    return;
  }
  switch (row.verdict) {
    case Verdict::kMatch:
      // The error text is streamed so that an unexpected undecided result shows its reason.
      EXPECT_EQ(matched, std::optional<bool>(true)) << error;
      break;
    case Verdict::kNoMatch:
      EXPECT_EQ(matched, std::optional<bool>(false)) << error;
      break;
    case Verdict::kInvalid:
      // A kInvalid row that compiles never reached the catch above, so it fails here.
      ADD_FAILURE() << "compiled, but the dialect refuses it";
      break;
    case Verdict::kUndecided:
      // An undecided result must be nullopt, not false: a pattern that hit its limits gives no
      // verdict.
      EXPECT_EQ(matched, std::nullopt);
      if (!row.message.empty()) {
        EXPECT_EQ(error, row.message);
      }
      break;
  }
}

using V = Verdict;

// By default \d, \w and \s are Unicode-wide and (?a) narrows them to ASCII: the full-width digits
// match \d but not (?a)\d. "\x1c" matches \s because the dialect's space ranges include 0x1C to
// 0x20.
INSTANTIATE_TEST_SUITE_P(
    UnicodeClasses, PatternDialectTest,
    ::testing::Values(
        Row{R"(\d+)", kFullWidthOneTwo, V::kMatch}, Row{R"((?a)\d+)", kFullWidthOneTwo, V::kNoMatch},
        Row{R"((?a)\d+)", "12", V::kMatch}, Row{R"(\d)", "a", V::kNoMatch},
        Row{R"(\w+)", kZhong + kWen + "_1", V::kMatch}, Row{R"(\W)", kZhong, V::kNoMatch},
        Row{R"(\W)", "-", V::kMatch}, Row{R"((?a)\w+)", kZhong, V::kNoMatch},
        Row{R"(\s)", kIdeographicSpace, V::kMatch}, Row{R"(\s)", "\x1c", V::kMatch},
        Row{R"(\S)", kIdeographicSpace, V::kNoMatch}, Row{R"((?a)\s)", kIdeographicSpace, V::kNoMatch},
        Row{R"([\s,]+)", " ," + kIdeographicSpace + "\t", V::kMatch},
        Row{R"([^\s]+)", "ab" + kZhong, V::kMatch}, Row{R"([\S]+)", "a" + kIdeographicSpace, V::kNoMatch},
        Row{R"(\b\w+\b)", kZhong + kWen, V::kMatch}, Row{R"([\d\w]+)", kFullWidthOneTwo + kZhong, V::kMatch},
        Row{".", kGrinning, V::kMatch}, Row{".", "\n", V::kNoMatch}));

// "[[:alpha:]]+" is no POSIX class: "[" and ":alph" form one class and the following "]+" repeats
// a literal bracket, so "a]]" matches and "abc" does not. Positions in the messages count code
// points from 0.
INSTANTIATE_TEST_SUITE_P(
    Escapes, PatternDialectTest,
    ::testing::Values(
        Row{R"(^[\u4e00-\u9fa5]+$)", kZhong + kWen, V::kMatch},
        Row{R"(^[\u4e00-\u9fa5]+$)", kZhong + "a", V::kNoMatch},
        Row{R"(\u4e2d\u6587)", kZhong + kWen, V::kMatch}, Row{R"(\U0001F600)", kGrinning, V::kMatch},
        Row{R"(\U0001f600+)", kGrinning + kGrinning, V::kMatch}, Row{R"(\x41\x62)", "Ab", V::kMatch},
        Row{R"(\101)", "A", V::kMatch}, Row{R"(\0)", std::string(1, '\0'), V::kMatch},
        Row{R"(\v)", "\x0b", V::kMatch}, Row{R"(\v)", "\n", V::kNoMatch}, Row{R"([\b])", "\x08", V::kMatch},
        Row{R"(\.\-\ )", ".- ", V::kMatch}, Row{R"(a\Z)", "a", V::kMatch},
        Row{R"(a\Z\n)", "a\n", V::kNoMatch}, Row{R"(\Aa$)", "a", V::kMatch},
        Row{R"([[:alpha:]]+)", "abc", V::kNoMatch}, Row{R"([[:alpha:]]+)", "a]]", V::kMatch},
        Row{R"(\x4)", "", V::kInvalid, R"(incomplete escape \x4 at position 0)"},
        Row{R"(\u12)", "", V::kInvalid, R"(incomplete escape \u12 at position 0)"},
        Row{R"(\U00110000)", "", V::kInvalid, R"(bad escape \U00110000 at position 0)"},
        Row{R"(\p{Han}+)", kZhong, V::kInvalid, R"(bad escape \p at position 0)"},
        Row{R"(a\h)", "a ", V::kInvalid, R"(bad escape \h at position 1)"}, Row{R"(\Qa\E)", "a", V::kInvalid},
        Row{R"([\A])", "A", V::kInvalid}, Row{R"(\777)", "", V::kInvalid}, Row{R"([z-a])", "a", V::kInvalid},
        Row{"a\\", "a", V::kInvalid}));

// "{,3}" means zero to three; "a{}", "a{x}" and "a{1" are literal text. "(*LIMIT_MATCH=1)" is
// refused because its "*" follows an opening group, and "^*" because an assertion cannot be
// repeated.
INSTANTIATE_TEST_SUITE_P(Quantifiers, PatternDialectTest,
                         ::testing::Values(Row{"[0-9]{,3}", "12", V::kMatch}, Row{"[0-9]{,3}", "", V::kMatch},
                                           Row{"[0-9]{,3}", "1234", V::kNoMatch},
                                           Row{"a{,}", "aaa", V::kMatch}, Row{"a{2}", "aa", V::kMatch},
                                           Row{"a{2,}", "a", V::kNoMatch}, Row{"a{1,2}?", "a", V::kMatch},
                                           Row{"a{}", "a{}", V::kMatch}, Row{"a{x}", "a{x}", V::kMatch},
                                           Row{"a{1", "a{1", V::kMatch}, Row{"(?:ab)*", "abab", V::kMatch},
                                           Row{"a|ab", "ab", V::kMatch}, Row{"a{3,2}", "", V::kInvalid},
                                           Row{"a**", "", V::kInvalid, "multiple repeat at position 2"},
                                           Row{"*a", "", V::kInvalid, "nothing to repeat at position 0"},
                                           Row{"(*LIMIT_MATCH=1)a", "a", V::kInvalid},
                                           Row{"^*a", "a", V::kInvalid}));

// Case folding is Unicode-aware, so the Kelvin sign matches (?i)[a-z]. In verbose mode a "#"
// comment runs to the newline, so the unclosed "(" in "(?x)a#(\n" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Flags, PatternDialectTest,
    ::testing::Values(Row{"(?i)abc", "ABC", V::kMatch}, Row{"(?i)[a-z]+", kKelvin, V::kMatch},
                      Row{"(?i:a)b", "Ab", V::kMatch}, Row{"(?i:a)b", "AB", V::kNoMatch},
                      Row{"(?x) \\d+  # digits\n", "12", V::kMatch}, Row{"(?x)a b", "a b", V::kNoMatch},
                      Row{"(?x)a\\ b", "a b", V::kMatch}, Row{"(?x)[ ]", " ", V::kMatch},
                      Row{"(?x)a#(\n", "a", V::kMatch}, Row{"(?s).", "\n", V::kMatch},
                      Row{"(?m)a$\\n^b", "a\nb", V::kMatch}, Row{"(?L)a", "a", V::kInvalid},
                      Row{"(?z)a", "a", V::kInvalid, "unknown extension ?z at position 1"}));

// The dialect knows only "(?P<name>...)" for named groups, so "(?<x>a)" is refused, as are "(?R)"
// and "(?|...)". A back-reference must name a group that is already closed.
INSTANTIATE_TEST_SUITE_P(
    Groups, PatternDialectTest,
    ::testing::Values(Row{"(?P<x>a+)-(?P=x)", "aa-aa", V::kMatch},
                      Row{"(?P<x>a+)-(?P=x)", "aa-a", V::kNoMatch}, Row{R"((a)\1)", "aa", V::kMatch},
                      Row{R"((a)(b)\2\1)", "abba", V::kMatch}, Row{"(?P<x>a)?(?(x)b|c)", "ab", V::kMatch},
                      Row{"(?P<x>a)?(?(x)b|c)", "c", V::kMatch}, Row{"(?=a)\\w", "a", V::kMatch},
                      Row{"(?<!a)b", "b", V::kMatch}, Row{"a(?#note)b", "ab", V::kMatch},
                      Row{"(?<x>a)", "a", V::kInvalid}, Row{R"(\2(a)(b))", "", V::kInvalid},
                      Row{R"((a\1))", "", V::kInvalid, "cannot refer to an open group at position 2"},
                      Row{"(", "", V::kInvalid, "missing ), unterminated subpattern at position 0"},
                      Row{"a)", "", V::kInvalid, "unbalanced parenthesis at position 1"},
                      Row{"[a", "", V::kInvalid}, Row{"(?R)", "", V::kInvalid},
                      Row{"(?|a)", "a", V::kInvalid}));

// The 41-byte value is below kPatternRetryMinBytes, so it stops at the first limit with "match
// limit exceeded"; the 5001-byte value is retried with larger limits and the catastrophic pattern
// still stops there. The same pattern decides at once on "aaaa".
INSTANTIATE_TEST_SUITE_P(
    LongValues, PatternDialectTest,
    ::testing::Values(Row{R"((\w|\s)*)", repeat("word " + kZhong + kIdeographicSpace, 20'000), V::kMatch},
                      Row{R"((\w|\s)*)", repeat("ab ", 60'000) + "!", V::kNoMatch},
                      Row{R"((?:[a-z]+\s?)+)", repeat("abc ", 50'000), V::kMatch},
                      Row{R"([\u4e00-\u9fa5]+)", repeat(kZhong, 100'000), V::kMatch},
                      Row{"(a+)+$", std::string(40, 'a') + "b", V::kUndecided, "match limit exceeded"},
                      Row{"(a+)+$", std::string(5000, 'a') + "b", V::kUndecided},
                      Row{"(a+)+$", "aaaa", V::kMatch}));

}  // namespace
}  // namespace corvane::model
