/*
 * Checks on the system's own parser that command_line() arguments split back exactly, and that
 * environment_block() sorts, keeps the changed one of two case variants, and ends with an empty
 * entry.
 */
#include "core/platform/windows/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "core/platform/windows/utf16.h"

namespace corvane::core::platform::windows {
namespace {

// Each argument comes back unchanged when the command line is split by the system's own rules.
TEST(WindowsCommandLine, ArgumentsSplitBackAsTheyWere) {
  // Covers empty, blank-, tab- and quote-bearing arguments, trailing and doubled backslashes
  // before quotes, a UNC path and non-ASCII text.
  const std::vector<std::string> arguments = {
      "plain",          "",          "two words",      "tab\there",        "quote\"inside",  R"(trailing\)",
      R"(back\\"quote)", R"(C:\dir with space\)", R"(\\server\share)", "中文 参数", R"(a\\b)", "\"", R"(\\\)",
      "--name=value",
  };
  // The program path holds a space, so argv[0] must come out quoted.
  std::vector<std::string> argv = {R"(C:\Program Files\corvane\corvane.exe)"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const std::wstring line = command_line(argv);
  int count = 0;
  LPWSTR* split = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  // A count mismatch means an argument was split or merged; the line is printed to show where.
  ASSERT_EQ(static_cast<std::size_t>(count), argv.size()) << to_utf8(line);
  for (int i = 0; i < count; ++i) EXPECT_EQ(to_utf8(split[i]), argv[static_cast<std::size_t>(i)]) << to_utf8(line);
  ::LocalFree(split);
  EXPECT_EQ(quote_argument(L"plain"), L"plain") << "an argument that needs no quotes gets none";
}

// Answers "ours" for both spellings of PATH and "same" for every other name, so of Path and PATH
// only PATH=C:\tools;ours counts as changed.
std::string unchanged_except_path(const std::string& name) { return name == "PATH" || name == "Path" ? "ours" : "same"; }

// Sorted without regard to case, NUL-separated; of two names that differ in case the changed one wins.
TEST(WindowsCommandLine, EnvironmentBlockSortedWithTheChangedVariableKept) {
  const std::map<std::string, std::string> environment = {
      {"b", "same"}, {"A", "same"}, {"Path", "ours"}, {"PATH", "C:\\tools;ours"}, {"zeta", "same"}, {"名前", "值"}};
  const std::wstring block = environment_block(environment, &unchanged_except_path);
  std::vector<std::string> entries;
  // Stops at the empty entry that ends the block.
  for (std::size_t start = 0; start < block.size() && block[start] != L'\0';) {
    const std::size_t end = block.find(L'\0', start);
    entries.push_back(to_utf8(std::wstring_view(block).substr(start, end - start)));
    start = end + 1;
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"A=same", "b=same", "PATH=C:\\tools;ours", "zeta=same", "名前=值"}));
  EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0')) << "the block ends with an empty entry";
  // An empty environment still yields the two terminating NULs.
  EXPECT_EQ(environment_block({}, nullptr), std::wstring(2, L'\0'));
}

}  // namespace
}  // namespace corvane::core::platform::windows
