/*
 * Checks that translate_pattern rewrites the dialect's quantifier, anchor and inline-flag forms
 * into PCRE2 syntax, and clears `unicode` under `(?a)` while keeping it for a plain pattern.
 */
#include "model/pattern_translate.h"

#include <gtest/gtest.h>

namespace corvane::model {
namespace {

TEST(PatternTranslationTest, WritesTheDialectsFormsInPcre2Syntax) {
  EXPECT_EQ(translate_pattern("[0-9]{,3}").pcre2, "[\\x{30}-\\x{39}]{0,3}");
  EXPECT_EQ(translate_pattern("a\\Z").pcre2, "a\\z");
  EXPECT_EQ(translate_pattern("a(?i)b").pcre2, "(?i)ab");
  EXPECT_FALSE(translate_pattern("(?a)x").unicode);
  EXPECT_TRUE(translate_pattern("x").unicode);
}

}  // namespace
}  // namespace corvane::model
