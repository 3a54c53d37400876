#include "core/platform/platform.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace corvane::core::platform {
namespace {

// LOCALAPPDATA when set and not empty, else the home folder's AppData\Local; UTF-8 values.
TEST(WindowsPlatform, PerUserDataFolderUnderLocalAppData) {
  struct Case {
    std::map<std::string, std::string> env;
    std::wstring expected;
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", "D:\\用户\\Local"}, {"USERPROFILE", "C:\\Users\\x"}}, L"D:\\用户\\Local\\corvane"},
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\张三"}}, L"C:\\Users\\张三\\AppData\\Local\\corvane"},
  };
  for (const Case& c : cases) {
    const EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(per_user_data_dir(env, "corvane").native(), c.expected);
  }
  const EnvLookup nothing = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_EQ(per_user_data_dir(nothing, "corvane").filename().native(), L"corvane") << "from the user's profile";
}

// The environment and the program's own path as UTF-8 and wide paths; modules and their symbols;
// a module that cannot be loaded names itself; thread names round trip.
TEST(WindowsPlatform, EnvironmentModulesAndThreadNames) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"CORVANE_PLATFORM_PROBE", L"值"));
  EXPECT_EQ(process_env("CORVANE_PLATFORM_PROBE"), "值");
  EXPECT_EQ(process_env("CORVANE_PLATFORM_UNSET"), std::nullopt);
  EXPECT_EQ(executable_path().extension(), ".exe");
  EXPECT_EQ(executable_dir(), executable_path().parent_path());

  void* kernel = load_module("kernel32.dll");
  EXPECT_NE(module_symbol(kernel, "GetCurrentProcessId"), nullptr);
  EXPECT_EQ(module_symbol(kernel, "NoSuchEntryPoint"), nullptr);
  try {
    load_module("C:\\no\\such\\kestrix.dll");
    ADD_FAILURE() << "a missing module was loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("C:\\no\\such\\kestrix.dll: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(kestrix_module_file_name(), "kestrix.abi1-win_amd64.dll");

  set_current_thread_name("检查-worker");
  EXPECT_EQ(current_thread_name(), "检查-worker");
  EXPECT_GT(logical_cpu_count(), 0u);
  EXPECT_TRUE(file_stamp(executable_path()));
}

}  // namespace
}  // namespace corvane::core::platform
