/*
 * Tests the UTF-8 conversions by round trips of non-ASCII text, both normalisers against tables of
 * inputs and expected outputs, and device-name detection on names that must and must not match.
 */
#include "core/path_text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace corvane::core {
namespace {

TEST(PathText, Utf8TextAndPathsRoundTrip) {
  for (const std::string text : {"测试.txt", "数据 集/子目录/图像 01.png", "plain/name", "é/ü/ß", ""}) {
    const auto path = path_from_utf8(text);
    EXPECT_EQ(path_to_utf8(path), text);
    EXPECT_EQ(path_to_utf8(path.filename()), path_to_utf8(path_from_utf8(text).filename()));
  }
  EXPECT_EQ(path_to_utf8(path_from_utf8("目录") / path_from_utf8("文件.json")), "目录/文件.json");
}

TEST(PathText, NormalisesByEachPlatformsRules) {
  // On POSIX, ".." stays a plain component, and a lone or doubled root becomes "/". An empty input
  // has no components and becomes ".".
  const std::vector<std::pair<std::string, std::string>> posix = {
      {"/data/set", "/data/set"},   {"/data//set/", "/data/set"}, {"/data/./set/.", "/data/set"},
      {"/", "/"},                   {"//", "/"},                  {"", "."},
      {"a/b/", "a/b"},              {"./a", "a"},                 {"/data/../set", "/data/../set"},
      {"C:\\data", "C:\\data"},  // a backslash is a character of the name on POSIX
  };
  for (const auto& [in, out] : posix) EXPECT_EQ(normalize_posix_path_text(in), out) << in;

  // Traced for C:data\set: "C:" becomes the prefix, and the rest starts without a separator.
  // joined() adds none after ":", so the path stays drive-relative.
  const std::vector<std::pair<std::string, std::string>> windows = {
      {"C:\\data\\set", "C:\\data\\set"},
      {"C:/data/set", "C:\\data\\set"},
      {"C:\\data\\\\set\\.\\", "C:\\data\\set"},
      {"c:/数据/集/", "c:\\数据\\集"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:", "C:"},
      {"C:data\\set", "C:data\\set"},  // relative to the drive's current folder
      {"\\\\server\\share\\set", "\\\\server\\share\\set"},
      {"//server/share//set/", "\\\\server\\share\\set"},
      {"\\\\?\\C:\\long\\path\\", "\\\\?\\C:\\long\\path"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\data\\set", "\\data\\set"},
      {"data/set/", "data\\set"},
      {"C:\\data\\..\\set", "C:\\data\\..\\set"},
      {"", "."},
      {".", "."},
  };
  for (const auto& [in, out] : windows) EXPECT_EQ(normalize_windows_path_text(in), out) << in;
}

TEST(PathText, KnowsWindowsDeviceNames) {
  // Only the part before the first dot counts, with trailing spaces trimmed: "nul .txt" is tested
  // as "NUL" and "aux.tar.gz" as "AUX".
  for (const std::string name : {"CON", "con", "Nul.txt", "aux.tar.gz", "PRN ", "COM1", "lpt9.log", "CONIN$",
                                 "conout$", "COM\xC2\xB9", "nul .txt"})
    EXPECT_TRUE(is_windows_device_name(name)) << name;
  // A port name needs exactly one digit from 1 to 9, or one of the three superscript pairs, after
  // it. So "COM0", "COM10" and "LPT" fail, and "a.con" is tested only as "A".
  for (const std::string name : {"CONSOLE", "con1", "COM0", "COM10", "LPT", "null.txt", "a.con", "xNUL", "", ".",
                                 "COM\xC2\xB4", "数据"})
    EXPECT_FALSE(is_windows_device_name(name)) << name;
}

}  // namespace
}  // namespace corvane::core
