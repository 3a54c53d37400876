/*
 * Tests of record validation against a compiled metadata schema. Most cases are table-driven: each
 * `Case` names a `MetadataField` schema and a JSON record, `run_case` compiles the schema,
 * validates the record and reduces each issue to an `Expected` (severity, code, detail, field
 * path), and the resulting list must equal the expected list, order included. The later tests
 * check what compiling shares (one `PatternRule` per distinct expression), one `CompiledSchema`
 * used by two threads, a second value adapter whose lookup returns by value, and the overload that
 * compiles a `PlatformConfig` itself.
 */
#include "model/record_validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "support/metadata_field.h"

namespace corvane::model {
namespace {

using testing::metadata_field;

using core::Json;

// What one issue should say; file_path is checked separately for every case.
struct Expected {
  IssueSeverity severity;
  std::string code;
  std::string detail;
  std::string field_path;
  // The defaulted equality compares all four members, so `EXPECT_EQ` on two vectors of `Expected`
  // also checks the number of issues and their order.
  bool operator==(const Expected&) const = default;
};

// Lets gtest print an `Expected` in failure messages, so a mismatch shows severity, code, detail
// and path instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << "{" << to_text(e.severity) << " " << e.code << " '" << e.detail << "' @" << e.field_path
            << "}";
}

Expected err(std::string code, std::string detail, std::string path) {
  return {IssueSeverity::ERROR, std::move(code), std::move(detail), std::move(path)};
}
Expected warn(std::string code, std::string detail, std::string path) {
  return {IssueSeverity::WARN, std::move(code), std::move(detail), std::move(path)};
}

// The `name` becomes the gtest test name through `CaseName`, so it must be unique within its
// instantiation and use only letters, digits and underscores.
struct Case {
  std::string name;
  std::vector<MetadataField> schema;
  Json record;
  std::vector<Expected> expected;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

std::string CaseName(const ::testing::TestParamInfo<Case>& p) { return p.param.name; }

std::vector<Expected> run_case(const std::vector<MetadataField>& schema, const Json& record) {
  const CompiledSchema compiled(schema);
  const std::vector<IssueDetailDTO> issues = validate_record(record, compiled, "data/a.jsonl:3");
  std::vector<Expected> out;
  for (const IssueDetailDTO& i : issues) {
    EXPECT_EQ(i.file_path, std::optional<std::string>("data/a.jsonl:3"));
    EXPECT_TRUE(i.field_path.has_value());
    out.push_back({i.severity, i.issue_code, i.detail, i.field_path.value_or("<none>")});
  }
  return out;
}

// The `data_type` codes as the tests use them. The type table below also feeds 0, 7 and -1, which
// match any value.
constexpr std::int64_t kString = 1, kInteger = 2, kNumber = 3, kBoolean = 4, kObject = 5, kArray = 6;

// A null argument leaves that key out, so `nullptr` means "no bound". Any other Json is stored as
// given, which lets cases pass floats or strings as lengths.
Json text_rule(Json min_len, Json max_len) {
  Json r = {{"type", "text"}};
  if (!min_len.is_null()) r["minLength"] = min_len;
  if (!max_len.is_null()) r["maxLength"] = max_len;
  return r;
}
Json enum_rule(Json value) { return {{"type", "enum"}, {"value", std::move(value)}}; }
Json pattern_rule(std::string value) { return {{"type", "pattern"}, {"value", std::move(value)}}; }
// Starts from an empty object, so `bounds(nullptr, nullptr)` yields `{}` and never a null
// `valueRange`.
Json bounds(Json minimum, Json maximum) {
  Json r = Json::object();
  if (!minimum.is_null()) r["minimum"] = minimum;
  if (!maximum.is_null()) r["maximum"] = maximum;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Presence and nesting
// ---------------------------------------------------------------------------------------------

class RecordPresenceTest : public ::testing::TestWithParam<Case> {};

TEST_P(RecordPresenceTest, GivesExactlyTheExpectedIssues) {
  EXPECT_EQ(run_case(GetParam().schema, GetParam().record), GetParam().expected);
}

// Presence and nesting cases. A key holding null counts as present, so a required null gives
// `type_mismatch`, not `required_missing`. Children are checked only when the value is of object
// kind: a missing or mistyped parent reports itself alone, and children under an array are never
// reached. A non-object record finds no member, so every required field is reported missing.
// Issues follow schema declaration order, not record order.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordPresenceTest,
    ::testing::Values(Case{"required_missing",
                           {metadata_field("name", kString, 1)},
                           Json::object(),
                           {err("required_missing", "missing required field: name", "name")}},
                      Case{"optional_missing_is_silent",
                           {metadata_field("name", kString, 0), metadata_field("tag", kString, 2)},
                           Json::object(),
                           {}},
                      Case{"required_null_is_present_but_mistyped",
                           {metadata_field("name", kString, 1)},
                           {{"name", nullptr}},
                           {err("type_mismatch", "field type mismatch for name", "name")}},
                      Case{"missing_parent_stops_children",
                           {metadata_field("meta", kObject, 1, std::nullopt, {metadata_field("id", kString, 1)})},
                           Json::object(),
                           {err("required_missing", "missing required field: meta", "meta")}},
                      Case{"nested_required_child_path",
                           {metadata_field("meta", kObject, 1, std::nullopt,
                                  {metadata_field("id", kString, 1), metadata_field("n", kInteger, 0)})},
                           {{"meta", {{"n", "x"}}}},
                           {err("required_missing", "missing required field: id", "meta.id"),
                            err("type_mismatch", "field type mismatch for n", "meta.n")}},
                      Case{"three_levels",
                           {metadata_field("a", kObject, 1, std::nullopt,
                                  {metadata_field("b", kObject, 1, std::nullopt, {metadata_field("c", kBoolean, 1)})})},
                           {{"a", {{"b", {{"c", 1}}}}}},
                           {err("type_mismatch", "field type mismatch for c", "a.b.c")}},
                      Case{"mistyped_parent_stops_children",
                           {metadata_field("meta", kObject, 1, std::nullopt, {metadata_field("id", kString, 1)})},
                           {{"meta", "text"}},
                           {err("type_mismatch", "field type mismatch for meta", "meta")}},
                      Case{"children_of_array_not_validated",
                           {metadata_field("items", kArray, 1, std::nullopt, {metadata_field("id", kString, 1)})},
                           {{"items", Json::array({Json::object()})}},
                           {}},
                      Case{"children_of_unknown_type_checked_when_object",
                           {metadata_field("any", 0, 1, std::nullopt, {metadata_field("id", kString, 1)})},
                           {{"any", Json::object()}},
                           {err("required_missing", "missing required field: id", "any.id")}},
                      Case{"fields_in_declaration_order",
                           {metadata_field("z", kString, 1), metadata_field("a", kInteger, 1), metadata_field("m", kBoolean, 1)},
                           {{"a", "1"}},
                           {err("required_missing", "missing required field: z", "z"),
                            err("type_mismatch", "field type mismatch for a", "a"),
                            err("required_missing", "missing required field: m", "m")}},
                      Case{"record_not_an_object_lacks_every_field",
                           {metadata_field("id", kString, 1)},
                           Json::array({"id"}),
                           {err("required_missing", "missing required field: id", "id")}},
                      Case{"empty_schema_accepts_anything", {}, {{"x", 1}}, {}}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------------------------

struct TypeCase {
  std::int64_t data_type;
  Json value;
  // Whether the value should be accepted; when false, exactly one `type_mismatch` is expected.
  bool matches;
};

std::ostream& operator<<(std::ostream& os, const TypeCase& c) {
  return os << "type " << c.data_type << " value " << c.value.dump();
}

class RecordTypeTest : public ::testing::TestWithParam<TypeCase> {};

// Each row builds a schema of one required field "v" holding the row's value, so the only issue
// that can appear is the type check's.
TEST_P(RecordTypeTest, MatchesTheDeclaredType) {
  const TypeCase& c = GetParam();
  const std::vector<Expected> got = run_case({metadata_field("v", c.data_type, 1)}, {{"v", c.value}});
  if (c.matches) {
    EXPECT_TRUE(got.empty()) << ::testing::PrintToString(got);
  } else {
    EXPECT_EQ(got, std::vector<Expected>{err("type_mismatch", "field type mismatch for v", "v")});
  }
}

// Notable rows: 3.0 is a float and fails INTEGER, while 18446744073709551615 is read as unsigned
// and still counts as an integer. NUMBER accepts integers, but no number type accepts a bool.
// Codes 0, 7 and -1 accept anything, null included.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordTypeTest,
    ::testing::Values(TypeCase{kString, "x", true}, TypeCase{kString, "", true}, TypeCase{kString, 5, false},
                      TypeCase{kInteger, 3, true}, TypeCase{kInteger, -7, true},
                      TypeCase{kInteger, Json(18446744073709551615ULL), true}, TypeCase{kInteger, 3.0, false},
                      TypeCase{kInteger, true, false}, TypeCase{kInteger, "3", false},
                      TypeCase{kNumber, 3, true}, TypeCase{kNumber, 2.5, true},
                      TypeCase{kNumber, true, false}, TypeCase{kNumber, nullptr, false},
                      TypeCase{kBoolean, false, true}, TypeCase{kBoolean, 0, false},
                      TypeCase{kObject, Json::object(), true}, TypeCase{kObject, Json::array(), false},
                      TypeCase{kArray, Json::array(), true}, TypeCase{kArray, Json::object(), false},
                      TypeCase{0, nullptr, true}, TypeCase{7, Json::array({1}), true},
                      TypeCase{-1, "x", true}));

// ---------------------------------------------------------------------------------------------
// valueRange rules
// ---------------------------------------------------------------------------------------------

class RecordValueRangeTest : public ::testing::TestWithParam<Case> {};

TEST_P(RecordValueRangeTest, GivesExactlyTheExpectedIssues) {
  EXPECT_EQ(run_case(GetParam().schema, GetParam().record), GetParam().expected);
}

// Fixes the names "s" and "n" and makes them required, so the expected field paths in the tables
// below are just "s" and "n".
MetadataField s(Json range) { return metadata_field("s", kString, 1, std::move(range)); }
MetadataField n(std::int64_t type, Json range) { return metadata_field("n", type, 1, std::move(range)); }

// Text rule cases. The two lengths are tested independently, so minLength 3 with maxLength 1 on
// "ab" reports both. Bounds are inclusive, lengths count code points rather than bytes, and float
// or string bounds (3.0, "1") are not read as lengths. The rule type is matched without regard to
// case. An unknown or absent type, or a non-STRING field, gets no string rule.
INSTANTIATE_TEST_SUITE_P(
    Text, RecordValueRangeTest,
    ::testing::Values(
        Case{"both_lengths_fire",
             {s(text_rule(3, 1))},
             {{"s", "ab"}},
             {err("min_length_violation", "value length < minLength(3)", "s"),
              err("max_length_violation", "value length > maxLength(1)", "s")}},
        Case{"lengths_inclusive", {s(text_rule(2, 2))}, {{"s", "ab"}}, {}},
        Case{"length_in_code_points", {s(text_rule(3, 3))}, {{"s", "h\xC3\xA9\xE6\xBC\xA2"}}, {}},
        Case{"length_over_in_code_points",
             {s(text_rule(nullptr, 2))},
             {{"s", "\xC3\xA9\xC3\xA9\xC3\xA9"}},
             {err("max_length_violation", "value length > maxLength(2)", "s")}},
        Case{"float_length_bounds_ignored", {s(text_rule(3.0, "1"))}, {{"s", "ab"}}, {}},
        Case{"rule_type_case_insensitive",
             {s({{"type", "TEXT"}, {"minLength", 5}})},
             {{"s", "ab"}},
             {err("min_length_violation", "value length < minLength(5)", "s")}},
        Case{"unknown_rule_type_ignored", {s({{"type", "regex"}, {"value", "x"}})}, {{"s", "ab"}}, {}},
        Case{"rule_without_type_ignored", {s({{"minLength", 5}})}, {{"s", "ab"}}, {}},
        Case{"string_rules_ignored_for_other_types",
             {metadata_field("i", kInteger, 1, text_rule(5, 1))},
             {{"i", 3}},
             {}}),
    CaseName);

// Enum cases. Comma text is split, each piece is trimmed (Unicode blanks too) and empty pieces are
// dropped: " a , b,, c " becomes ['a', 'b', 'c']. The record value is not trimmed, so " b" and ""
// are refused. List elements are turned into text, with true written 'True', and empty elements
// are dropped. The detail quotes an entry in double quotes when it holds an apostrophe and doubles
// its backslashes. An empty allowed list accepts any value.
INSTANTIATE_TEST_SUITE_P(
    Enum, RecordValueRangeTest,
    ::testing::Values(
        Case{"comma_text_piece_accepted", {s(enum_rule(" a , b,, c "))}, {{"s", "b"}}, {}},
        Case{"comma_text_leading_blank_refused",
             {s(enum_rule(" a , b,, c "))},
             {{"s", " b"}},
             {err("enum_violation", "value not in enum: ['a', 'b', 'c']", "s")}},
        Case{"empty_piece_not_allowed",
             {s(enum_rule(" a , b,, c "))},
             {{"s", ""}},
             {err("enum_violation", "value not in enum: ['a', 'b', 'c']", "s")}},
        Case{"list_elements_as_text",
             {s(enum_rule(Json::array({" x ", 1, true, "", 2.5})))},
             {{"s", "True"}},
             {}},
        Case{"list_detail",
             {s(enum_rule(Json::array({" x ", 1, true, "", 2.5})))},
             {{"s", "x "}},
             {err("enum_violation", "value not in enum: ['x', '1', 'True', '2.5']", "s")}},
        Case{"quote_in_value_switches_quotes",
             {s(enum_rule(Json::array({"it's", "a\\b"})))},
             {{"s", "no"}},
             {err("enum_violation", "value not in enum: [\"it's\", 'a\\\\b']", "s")}},
        Case{"empty_list_accepts_everything", {s(enum_rule(Json::array()))}, {{"s", "anything"}}, {}},
        Case{"blank_text_accepts_everything", {s(enum_rule(" , "))}, {{"s", "anything"}}, {}},
        Case{"missing_value_accepts_everything", {s({{"type", "enum"}})}, {{"s", "anything"}}, {}},
        Case{"unicode_blanks_trimmed",
             {s(enum_rule("\xC2\xA0"
                          "a\xE3\x80\x80,b"))},
             {{"s", "c"}},
             {err("enum_violation", "value not in enum: ['a', 'b']", "s")}}),
    CaseName);

// Pattern cases. The expression must match the whole value, and the anchoring wraps the whole
// alternation, so "a|ab" accepts "ab". `.` and `\w` work on code points. An empty pattern tests
// nothing. A pattern that does not compile, or a match that hits the match limit, gives a WARN
// `invalid_pattern_rule` instead of an ERROR. The same catastrophic pattern still decides "aaaa",
// and a 100000-character value under "(a|b)*" passes without issue.
INSTANTIATE_TEST_SUITE_P(
    Pattern, RecordValueRangeTest,
    ::testing::Values(
        Case{"whole_value_refuses_trailing",
             {s(pattern_rule("[0-9]+"))},
             {{"s", "12a"}},
             {err("pattern_violation", "value does not match regex pattern", "s")}},
        Case{"whole_value_refuses_leading",
             {s(pattern_rule("[0-9]+"))},
             {{"s", "a12"}},
             {err("pattern_violation", "value does not match regex pattern", "s")}},
        Case{"whole_value_accepts", {s(pattern_rule("[0-9]+"))}, {{"s", "12"}}, {}},
        Case{"alternation_anchored_as_a_whole", {s(pattern_rule("a|ab"))}, {{"s", "ab"}}, {}},
        Case{"dot_is_one_code_point", {s(pattern_rule(".{2}"))}, {{"s", "\xC3\xA9\xE6\xBC\xA2"}}, {}},
        Case{"word_class_is_unicode", {s(pattern_rule("\\w+"))}, {{"s", "h\xC3\xA9llo"}}, {}},
        Case{"empty_pattern_no_test", {s(pattern_rule(""))}, {{"s", "anything"}}, {}},
        Case{"lone_parenthesis_warns_only",
             {s(pattern_rule("("))},
             {{"s", "12"}},
             {warn("invalid_pattern_rule", "invalid pattern rule: missing ), unterminated subpattern at position 0",
                   "s")}},
        Case{"catastrophic_pattern_hits_match_limit",
             {s(pattern_rule("(a+)+$"))},
             {{"s", std::string(40, 'a') + "b"}},
             {warn("invalid_pattern_rule", "invalid pattern rule: match limit exceeded", "s")}},
        Case{"repeated_group_over_long_value",
             {s(pattern_rule("(a|b)*"))},
             {{"s", std::string(100000, 'a')}},
             {}},
        Case{"catastrophic_pattern_still_decides_easy_values",
             {s(pattern_rule("(a+)+$"))},
             {{"s", "aaaa"}},
             {}}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Bounds, RecordValueRangeTest,
    ::testing::Values(
        Case{"minimum_inclusive", {n(kInteger, bounds(10, 20))}, {{"n", 10}}, {}},
        Case{"maximum_inclusive", {n(kNumber, bounds(10, 20))}, {{"n", 20.0}}, {}},
        Case{"below_integer_minimum",
             {n(kInteger, bounds(10, nullptr))},
             {{"n", 9}},
             {err("minimum_violation", "value < minimum(10)", "n")}},
        Case{"float_bounds_written_as_read",
             {n(kNumber, bounds(10.0, 2.5))},
             {{"n", 5}},
             {err("minimum_violation", "value < minimum(10.0)", "n"),
              err("maximum_violation", "value > maximum(2.5)", "n")}},
        Case{"small_float_bound",
             {n(kNumber, bounds(1e-05, nullptr))},
             {{"n", 0}},
             {err("minimum_violation", "value < minimum(1e-05)", "n")}},
        Case{"float_value_against_integer_bound",
             {n(kNumber, bounds(nullptr, 3))},
             {{"n", 3.5}},
             {err("maximum_violation", "value > maximum(3)", "n")}},
        Case{"large_integers_compared_exactly",
             {n(kInteger, bounds(9007199254740993LL, nullptr))},
             {{"n", 9007199254740992LL}},
             {err("minimum_violation", "value < minimum(9007199254740993)", "n")}},
        Case{"non_numeric_bounds_ignored", {n(kNumber, bounds("5", true))}, {{"n", 0}}, {}},
        Case{"type_mismatch_skips_bounds",
             {n(kInteger, bounds(10, nullptr))},
             {{"n", 3.0}},
             {err("type_mismatch", "field type mismatch for n", "n")}},
        Case{"bounds_ignored_for_strings", {metadata_field("s", kString, 1, bounds(10, nullptr))}, {{"s", "1"}}, {}},
        Case{"empty_value_range_no_rule", {n(kNumber, Json::object())}, {{"n", -1}}, {}}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// Schema compilation and sharing
// ---------------------------------------------------------------------------------------------

TEST(CompiledSchemaTest, CompilesEachDistinctPatternOnce) {
  // Two fields share the text "[a-z]+", one of them nested under "meta", and a third uses
  // "[0-9]+", so sharing has to work across nesting levels.
  const CompiledSchema schema(std::vector<MetadataField>{
      s(pattern_rule("[a-z]+")),
      metadata_field("meta", kObject, 0, std::nullopt, {metadata_field("id", kString, 0, pattern_rule("[a-z]+"))}),
      metadata_field("t", kString, 0, pattern_rule("[0-9]+"))});
  const auto& f = schema.fields();
  // Stops here if either pattern failed to compile, since two null pointers would otherwise pass
  // the equality below trivially.
  ASSERT_TRUE(f[0].pattern && f[2].pattern);
  // The same expression text yields one shared `PatternRule` object; a different text gets its
  // own.
  EXPECT_EQ(f[0].pattern.get(), f[1].children[0].pattern.get());
  EXPECT_NE(f[0].pattern.get(), f[2].pattern.get());
  EXPECT_EQ(f[1].children[0].path, "meta.id");
}

// Two threads validate records against one const schema and its shared compiled pattern, 2000
// rounds each, to show no wrong result appears under concurrent use.
TEST(CompiledSchemaTest, OneSchemaServesSeveralThreads) {
  const CompiledSchema schema(std::vector<MetadataField>{s(pattern_rule("(x|y)+[0-9]"))});
  const Json good = {{"s", "xyxy7"}};
  const Json bad = {{"s", "xyxyz"}};
  auto worker = [&](int& failures) {
    for (int i = 0; i < 2000; ++i) {
      // "xyxy7" must give no issue and "xyxyz" exactly one, its pattern violation.
      if (!validate_record(good, schema, "f").empty() || validate_record(bad, schema, "f").size() != 1)
        ++failures;
    }
  };
  // Each thread counts into its own integer, so the threads never write the same variable.
  int failures_a = 0, failures_b = 0;
  // `std::ref` is needed because `std::thread` copies its arguments, and `worker` takes `int&`.
  std::thread a(worker, std::ref(failures_a));
  std::thread b(worker, std::ref(failures_b));
  a.join();
  b.join();
  EXPECT_EQ(failures_a + failures_b, 0);
}

// A second representation, handed out by value as a DOM element would be: member lookup scans
// the pairs so that the last of duplicate keys wins.
struct TinyValue {
  ValueKind kind = ValueKind::kNull;
  std::string text;
  double number = 0.0;
  // A vector of pairs rather than a map, so a record can hold the same key twice.
  std::vector<std::pair<std::string, TinyValue>> members;
};

// Satisfies `RecordValue` with a lookup that returns `std::optional<TinyValue>` by value. That is
// testable and dereferences to a value, so the validator is shown not to need pointers into the
// record.
struct TinyTraits {
  static ValueKind kind(const TinyValue& v) { return v.kind; }
  static std::string_view string_view(const TinyValue& v) { return v.text; }
  static std::size_t code_point_length(const TinyValue& v) { return core::utf8_code_point_count(v.text); }
  static double as_double(const TinyValue& v) { return v.number; }
  // Truncates the stored double. This is exact for the small integers these tests use.
  static std::optional<Int128> as_integer(const TinyValue& v) {
    if (v.kind != ValueKind::kInteger) return std::nullopt;
    return static_cast<Int128>(v.number);
  }
  // Scans every pair and keeps overwriting `found`, so the last of duplicate keys wins, as with
  // the Json adapter.
  static std::optional<TinyValue> find_member(const TinyValue& v, std::string_view key) {
    std::optional<TinyValue> found;
    for (const auto& [k, m] : v.members) {
      if (k == key) found = m;
    }
    return found;
  }
};

// The record holds "n" twice, first 50, then 5. Only the last one counting gives 5 < 10 and a
// `minimum_violation`. The nested "meta.s" value "ab" under minLength 3 shows children are reached
// through this adapter too.
TEST(CompiledSchemaTest, RunsOnAnyValueAdapter) {
  const CompiledSchema schema(std::vector<MetadataField>{
      n(kInteger, bounds(10, nullptr)), metadata_field("meta", kObject, 1, std::nullopt, {s(text_rule(3, nullptr))})});
  TinyValue meta{ValueKind::kObject, "", 0.0, {{"s", {ValueKind::kString, "ab", 0.0, {}}}}};
  TinyValue record{ValueKind::kObject,
                   "",
                   0.0,
                   {{"n", {ValueKind::kInteger, "", 50.0, {}}},
                    {"n", {ValueKind::kInteger, "", 5.0, {}}},
                    {"meta", meta}}};
  std::vector<Expected> got;
  // The template arguments are written out because `TinyTraits` is not a `RecordValueTraits`
  // specialisation, so the default `Traits` would not find it.
  for (const IssueDetailDTO& i : validate_record<TinyValue, TinyTraits>(record, schema, "t.jsonl:1")) {
    got.push_back({i.severity, i.issue_code, i.detail, i.field_path.value_or("<none>")});
  }
  EXPECT_EQ(got,
            (std::vector<Expected>{err("minimum_violation", "value < minimum(10)", "n"),
                                   err("min_length_violation", "value length < minLength(3)", "meta.s")}));
}

// The overload compiles `config.dataset.metadata` itself. An empty record then lacks the required
// "id", and the given path is carried onto the issue.
TEST(CompiledSchemaTest, ConvenienceOverloadReadsTheManifestMetadata) {
  PlatformConfig config;
  config.dataset.metadata = {metadata_field("id", kString, 1)};
  const auto issues = validate_record(Json::object(), config, "x.json#0");
  ASSERT_EQ(issues.size(), 1U);
  EXPECT_EQ(issues[0].issue_code, "required_missing");
  EXPECT_EQ(issues[0].file_path, std::optional<std::string>("x.json#0"));
}

}  // namespace
}  // namespace corvane::model
