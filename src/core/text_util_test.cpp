/*
 * Checks clean_detail and name_extension against fixed inputs with gtest.
 */
#include "core/text_util.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(TextUtil, CleanDetailCollapsesAndCuts) {
  EXPECT_EQ(clean_detail("  Permission\n\tdenied  ", 300), "Permission denied");
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "line " + std::to_string(i) + "\r\n";
  // The x prefix pads the text to 400 bytes, so the cut at 300 ASCII characters falls inside the
  // line list, where every CR LF must have become one blank.
  const auto cleaned = clean_detail(std::string(400 - long_text.size(), 'x') + long_text, 300);
  EXPECT_EQ(cleaned.size(), 300u);
  EXPECT_EQ(cleaned.find('\n'), std::string::npos);
  EXPECT_EQ(clean_detail("数据集损坏", 3), "数据集");  // characters, not bytes
  EXPECT_EQ(clean_detail("ab   cd", 3), "ab ");
}

TEST(TextUtil, NameExtension) {
  // Dot-first names such as ".hidden" count as having no extension; the extension's case is kept.
  const std::pair<const char*, const char*> cases[] = {{"A.JPG", ".JPG"}, {"b.tar.Gz", ".Gz"}, {"README", ""},
                                                       {".hidden", ""},   {"name.", ""},       {".enc", ""},
                                                       {"x.enc", ".enc"}};
  for (const auto& [name, ext] : cases) EXPECT_EQ(name_extension(name), ext) << name;
}

}  // namespace
}  // namespace corvane::core
