/*
 * Tests the JSON reader from outside: which documents each parser takes and what comes out, that
 * the fast path and the fallback give the same canonical form, that numbers compare exactly with
 * schema bounds through either parser, and what the refusal messages say. Each case is read
 * through a JsonReader and compared with a canonical string from the test support. The case text
 * is streamed with every failure.
 */
#include "text/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/json_canonical.h"
#include "support/metadata_field.h"

namespace corvane::text {
namespace {

// Returns the canonical form of the root the reader hands its visitor. When `fast` is given, it is
// set to whether that root was a simdjson element, that is, whether the fast path took the
// document.
std::string read_canonical(JsonReader& reader, const std::string& text, bool* fast = nullptr) {
  std::string out;
  reader.read(text, [&](const auto& root) {
    out = testing::canonical_json(root);
    if (fast) *fast = std::is_same_v<std::decay_t<decltype(root)>, simdjson::dom::element>;
  });
  return out;
}

TEST(JsonReader, AcceptsTheDatasetLanguageThroughEitherParser) {
  struct Case {
    std::string text;
    std::string expected;
    bool fast;  // read by the fast path
  };
  // Each case names the parser that must take it. simdjson refuses the literals, integers beyond
  // 64 bits and numbers beyond a double, so those fall back. 18446744073709551615 (UINT64) and
  // -9223372036854775808 (INT64) stay fast. 1e-400 underflows to 0.0 on the fast path. An integer
  // beyond 128 bits keeps only its double. Both duplicate keys show in the canonical form.
  const Case cases[] = {
      {"NaN", "fNaN", false},
      {" Infinity ", "fInfinity", false},
      {"-Infinity", "f-Infinity", false},
      {"123456789012345678901234567890", "i123456789012345678901234567890", false},
      {"1234567890123456789012345678901234567890", "big:1.2345678901234568e+39", false},
      {"-9223372036854775809", "i-9223372036854775809", false},
      {"18446744073709551615", "i18446744073709551615", true},
      {"-9223372036854775808", "i-9223372036854775808", true},
      {"1e400", "fInfinity", false},
      {"-1e400", "f-Infinity", false},
      {"1e-400", "f0.0", true},
      {"1.0", "f1.0", true},
      {"1E2", "f100.0", true},
      {"-0", "i0", true},
      {"\t{\"a\": 1, \"a\": [true, null]}\r\n", "{a=i1,a=[true,null,],}", true},
      {"\"\\ud83d\\ude00\\u00e9\"", "s2:\xF0\x9F\x98\x80\xC3\xA9", true},
      {"\"\\ud800x\"", "s2:\xED\xA0\x80x", false},  // a lone surrogate is kept as one character
      {"[NaN, {\"k\": \"\\\"\\n\"}]", "[fNaN,{k=s2:\"\n,},]", false},
      {"\"\x7F\"", "s1:\x7F", true},
  };
  // One reader serves every case, so each read reuses the parser and buffer left by the one
  // before.
  JsonReader reader;
  for (const auto& c : cases) {
    bool fast = false;
    EXPECT_EQ(read_canonical(reader, c.text, &fast), c.expected) << c.text;
    EXPECT_EQ(fast, c.fast) << c.text;
  }
}

// simdjson takes every document here, which the ASSERT checks first. Comparing with a direct
// fallback parse therefore tests both parsers on the same input, including a UINT64 beyond INT64,
// escapes and duplicate keys.
TEST(JsonReader, BothParsersAgreeWhereBothAccept) {
  const std::string documents[] = {
      R"({"id": 1, "name": "x\u00e9y", "tags": ["a", "b"], "nested": {"n": -2.5e-3, "b": false}})",
      R"([1, -1, 0.5, 1e10, 9223372036854775807, 9223372036854775808, "", {}, []])",
      "{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":\"\xE4\xB8\xAD\"}}}}}",
      R"({"dup": 1, "dup": "two", "esc": "\/\b\f\n\r\t\\"})",
      "  123  ",
  };
  JsonReader reader;
  for (const auto& text : documents) {
    bool fast = false;
    const auto fast_text = read_canonical(reader, text, &fast);
    ASSERT_TRUE(fast) << text;
    EXPECT_EQ(testing::canonical_json(parse_json_fallback(text)), fast_text) << text;
  }
}

// Bounds come from the manifest (nlohmann), values from dataset text through either parser; both
// compare exactly, beyond 2^53 and beyond 64 bits.
TEST(JsonReader, NumbersCompareWithBoundsExactly) {
  struct Case {
    std::string record;
    std::string range;
    std::string expected;  // the issue details, joined by "; "
  };
  // 9007199254740993 is 2^53 + 1, which rounds to the bound 2^53 as a double, so only an exact
  // comparison reports it. 1e400 reads as infinity and exceeds the bound. NaN breaks neither
  // bound. 2.5 against minimum 3 and maximum 2 gives both issues, minimum first.
  const Case cases[] = {
      {R"({"n": 9223372036854775808})", R"({"maximum": 9223372036854775807})",
       "value > maximum(9223372036854775807)"},
      {R"({"n": 9223372036854775807})", R"({"maximum": 9223372036854775807})", ""},
      {R"({"n": 9007199254740993})", R"({"maximum": 9007199254740992.0})",
       "value > maximum(9007199254740992.0)"},
      {R"({"n": 9007199254740992})", R"({"maximum": 9007199254740992.0})", ""},
      {R"({"n": -9223372036854775809})", R"({"minimum": -9223372036854775808})",
       "value < minimum(-9223372036854775808)"},
      {R"({"n": -9223372036854775808})", R"({"minimum": -9223372036854775808})", ""},
      {R"({"n": 18446744073709551616})", R"({"maximum": 18446744073709551615})",
       "value > maximum(18446744073709551615)"},
      {R"({"n": 1e400})", R"({"maximum": 9223372036854775807})", "value > maximum(9223372036854775807)"},
      {R"({"n": NaN})", R"({"minimum": 0, "maximum": 1})", ""},
      {R"({"n": 2.5})", R"({"minimum": 3, "maximum": 2})", "value < minimum(3); value > maximum(2)"},
  };
  JsonReader reader;
  for (const auto& c : cases) {
    // A schema of the single field "n", built with the case's range parsed as JSON.
    const model::CompiledSchema schema(
        std::vector<model::MetadataField>{testing::metadata_field("n", 3, 1, core::Json::parse(c.range))});
    auto details = [&](const auto& root) {
      std::string out;
      for (const auto& issue : model::validate_record(root, schema, "r"))
        out += (out.empty() ? "" : "; ") + issue.detail;
      return out;
    };
    std::string through_reader;
    // The same record is checked once through the reader, which picks a parser, and once through
    // the fallback alone. Both must give the same details.
    reader.read(c.record, [&](const auto& root) { through_reader = details(root); });
    EXPECT_EQ(through_reader, c.expected) << c.record;
    EXPECT_EQ(details(parse_json_fallback(c.record)), c.expected) << c.record;
  }
}

TEST(JsonReader, RefusalsSayWhatAndWhere) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1 column 1 (byte 0)"},
      {"{\"a\":}", "expecting a value at line 1 column 6 (byte 5)"},
      {"[1,]", "expecting a value at line 1 column 4 (byte 3)"},
      {"{} x", "extra data after the JSON value at line 1 column 4 (byte 3)"},
      {"{\"a\" 1}", "expecting ':' after a property name at line 1 column 6 (byte 5)"},
      {"{\r\n\"\xC3\xA9\" 1}", "expecting ':' after a property name at line 2 column 5 (byte 8)"},
      {"{\"a\":1 \"b\":2}", "expecting ',' or '}' in an object at line 1 column 8 (byte 7)"},
      {"[1 2]", "expecting ',' or ']' in an array at line 1 column 4 (byte 3)"},
      {"{1:2}", "expecting a property name in double quotes at line 1 column 2 (byte 1)"},
      {"\"abc", "unterminated string at line 1 column 1 (byte 0)"},
      {"\"a\x01\"", "invalid control character in a string at line 1 column 3 (byte 2)"},
      {"\"\\x\"", "invalid escape sequence at line 1 column 2 (byte 1)"},
      {"\"\\u12\"", "invalid \\u escape at line 1 column 2 (byte 1)"},
      {"01", "extra data after the JSON value at line 1 column 2 (byte 1)"},
      {"-", "invalid number at line 1 column 1 (byte 0)"},
      {"nan", "expecting a value at line 1 column 1 (byte 0)"},
      {"+Infinity", "expecting a value at line 1 column 1 (byte 0)"},
      {"", "expecting a value at line 1 column 1 (byte 0)"},
      {std::string(1025, '[') + std::string(1025, ']'),
       "nesting deeper than 1024 levels at line 1 column 1025 (byte 1024)"},
  };
  JsonReader reader;
  for (const auto& c : cases) {
    // Reading must throw JsonParseError with exactly the expected message. A read that returns
    // normally is reported as a failure.
    try {
      reader.read(c.text, [](const auto&) {});
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvane::text
