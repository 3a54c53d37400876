// Permissions the tests give the files and folders they make.
#pragma once

#include <filesystem>

namespace corvane::testing {

// The permissions of a program file, or of a folder anyone may enter: rwxr-xr-x.
inline constexpr std::filesystem::perms kRunnable =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
    std::filesystem::perms::others_read | std::filesystem::perms::others_exec;

}  // namespace corvane::testing
