/*
 * Tests each stage of the lenient reader through tables of inputs and exact outputs, then the
 * whole loads_relaxed_json path: a hand-edited manifest, parser error texts, duplicate keys and
 * the nesting cap. Errors from the whole reader are compared as strings collected by
 * relaxed_error.
 */
#include "model/relaxed_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/manifest_documents.h"

namespace corvane::model {
namespace {

using core::Json;
using corvane::testing::kHandEditedManifest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns a RelaxedJsonError into its message and a normal return into "(no error)", so a missing
// error fails as a plain string mismatch; other exception types propagate.
std::string relaxed_error(std::string_view text) {
  try {
    (void)loads_relaxed_json(text);
  } catch (const RelaxedJsonError& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------------------------------------
// Lenient reader

TEST(RelaxedJsonTest, StripLineCommentsRespectsStringsAndKeepsLineBreaks) {
  struct Case {
    std::string in, out;
  };
  // In the apostrophe case, "it's" opens a single-quoted string that "until'" closes, so the first
  // comment is kept and the second dropped. An unclosed double quote keeps everything after it,
  // and block comments are never touched.
  const std::vector<Case> cases = {
      {"a // note\nb", "a \nb"},
      {"a // note\r\nb", "a \r\nb"},
      {"a // note at the end", "a "},
      {R"("http://x/y" // c)", R"("http://x/y" )"},
      {R"('a // b' // c)", R"('a // b' )"},
      {R"("q\"//still string" // c)", R"("q\"//still string" )"},
      {R"('don\'t // keep' // drop)", R"('don\'t // keep' )"},
      {R"("mixed ' quote // kept")", R"("mixed ' quote // kept")"},
      {"it's prose // stays\nuntil' here // gone", "it's prose // stays\nuntil' here "},
      {"\"open // runs to end\n// too", "\"open // runs to end\n// too"},
      {"/* block */ x / y", "/* block */ x / y"},
  };
  // Streaming the input labels each failing case.
  for (const auto& c : cases) EXPECT_EQ(_strip_line_comments(c.in), c.out) << c.in;
}

TEST(RelaxedJsonTest, ExtractFirstJsonBlock) {
  struct Case {
    std::string in, out;
  };
  // The cases show that only the first block is taken, that text after its matching closer is
  // ignored, that brackets inside either quote kind are skipped, and that an escaped quote does
  // not end a string.
  const std::vector<Case> cases = {
      {R"(prose {"a": [1, {"b": 2}]} tail {"c": 3})", R"({"a": [1, {"b": 2}]})"},
      {"[1, [2]] ] trailing junk", "[1, [2]]"},
      {R"({"s": "}]", 't': '{['})", R"({"s": "}]", 't': '{['})"},
      {R"({"e": "\"}"})", R"({"e": "\"}"})"},
      // Quotes before the opening bracket are not looked at.
      {R"(say "{x}" now)", "{x}"},
  };
  for (const auto& c : cases) EXPECT_EQ(_extract_first_json_block(c.in), c.out) << c.in;

  struct Bad {
    std::string in, error;
  };
  // In {"a": [1}} the first '}' arrives while ']' is owed. In the last case the unclosed string
  // hides the closing brace, so the text ends first.
  const std::vector<Bad> bad = {
      {"[1, 2}", "invalid json-like content"},
      {R"({"a": [1}})", "invalid json-like content"},
      {R"({"a": 1)", "no complete json object/array found"},
      {"plain prose only", "no complete json object/array found"},
      {"", "no complete json object/array found"},
      {R"({"a": "never closed})", "no complete json object/array found"},
  };
  for (const auto& b : bad) {
    try {
      (void)_extract_first_json_block(b.in);
      // Reached only when the call returned instead of throwing.
      ADD_FAILURE() << "no error for " << b.in;
    } catch (const RelaxedJsonError& e) {
      EXPECT_EQ(e.what(), b.error) << b.in;
    }
  }
}

TEST(RelaxedJsonTest, RemoveTrailingCommasEverywhereWithUnicodeWhitespace) {
  struct Case {
    std::string in, out;
  };
  // The string case shows that commas are removed with no regard to strings; the U+200B case shows
  // that a character outside the whitespace set ends the blank run and keeps the comma.
  const std::vector<Case> cases = {
      {R"({"a": 1,})", R"({"a": 1})"},
      {"[1, 2 ,\n\t ]", "[1, 2 ]"},
      {R"({"s": "x,  }"})", R"({"s": "x}"})"},          // inside a string as well
      {"[1,\xC2\xA0\xE3\x80\x80\xE2\x80\xA8]", "[1]"},  // U+00A0, U+3000, U+2028
      {"[1,\x1C\x1F\xC2\x85]", "[1]"},                  // separators and U+0085 count as blanks
      {"[1,\xE2\x80\x8B]", "[1,\xE2\x80\x8B]"},         // U+200B is not whitespace
      {"[1,,]", "[1,]"},
      {"[1, 2]", "[1, 2]"},
      {"[1, \"a\"]", "[1, \"a\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(_remove_trailing_commas(c.in), c.out) << c.in;
}

TEST(RelaxedJsonTest, HandEditedManifestParses) {
  // The fixture's expected values show that a "//" inside a string value and braces inside a
  // string value both survive the earlier stages.
  const Json value = loads_relaxed_json(kHandEditedManifest);
  const auto& base = value["dataset"]["base_info"];
  EXPECT_EQ(base["dataset_id"], "ds-001");
  EXPECT_EQ(base["description"], "see https://example.org/docs");
  EXPECT_EQ(base["data_scale"], Json::parse(R"({"min": "10", "max": 20})"));
  EXPECT_EQ(value["dataset"]["metadata"][0]["remark"], "keys {a, b}");
  EXPECT_EQ(value["dataset"]["metadata"].size(), 2U);
}

TEST(RelaxedJsonTest, ParserErrorsNameLineAndColumnWithoutLibraryPrefix) {
  // An apostrophe in the prose opens a string for the comment remover, so the comment survives
  // and the strict parse trips over it.
  const std::string apostrophe = "The platform's manifest\n{\n  // identity\n  \"a\": 1\n}\n";
  EXPECT_THAT(relaxed_error(apostrophe), StartsWith("parse error at line 2, column 3: syntax error"));

  // Each input passes extraction but fails the strict parse on its single line; single-quoted
  // keys, for example, are accepted only by the lenient stages.
  for (const std::string text : {"{'a': 1}", "{\"a\": tru}", "[1 2]", "{\"a\" 1}"}) {
    const std::string error = relaxed_error(text);
    EXPECT_THAT(error, StartsWith("parse error at line 1, column ")) << text;
    EXPECT_THAT(error, ::testing::Not(HasSubstr("[json.exception"))) << text;
  }
  // An overflow error carries neither a position nor the library prefix.
  EXPECT_EQ(relaxed_error("[1e400]"), "number overflow parsing '1e400'");
}

TEST(RelaxedJsonTest, LastDuplicateKeyWinsAndScalarsInsideBlocks) {
  // The strict parse keeps the later value of a repeated key.
  EXPECT_EQ(loads_relaxed_json(R"({"a": 1, "b": 2, "a": 3})"), Json::parse(R"({"a": 3, "b": 2})"));
  // The prose before and after the array is cut away by extraction.
  EXPECT_EQ(loads_relaxed_json("value: [true, null, 1.5, \"x\"] done"),
            Json::parse(R"([true, null, 1.5, "x"])"));
}

TEST(RelaxedJsonTest, NestingIsCappedAtTheLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Input exactly at the cap passes every stage, writing included.
  const Json deepest = loads_relaxed_json(nested(MAX_JSON_NESTING));
  EXPECT_TRUE(deepest.is_array());
  EXPECT_FALSE(core::dump_json(deepest).empty());

  const std::string expected = "json nesting deeper than 512 levels is not supported";
  EXPECT_EQ(relaxed_error(nested(MAX_JSON_NESTING + 1)), expected);
  // Far deeper input, even unclosed, fails the same way instead of exhausting the stack.
  EXPECT_EQ(relaxed_error(std::string(1'000'000, '{')), expected);
  // The outer brace counts towards the cap, so the 512th '[' is the one refused.
  EXPECT_EQ(relaxed_error("{\"a\": " + std::string(100'000, '[')), expected);
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(loads_relaxed_json("{\"a\": \"" + std::string(10'000, '[') + "\"}"));
}

}  // namespace
}  // namespace corvane::model
