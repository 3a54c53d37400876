// The Windows single-instance lock by its mutex name, so that tests can take a lock of their own
// name. The lock is the named mutex "Local\CorvaneDesktopV110" (one per user session) for the
// program's default data folder; another data folder gets that name followed by "-" and a hash
// of the folder, so that copies working on different folders do not exclude each other.
// Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/platform/instance_lock.h"

namespace corvane::core::platform::detail {

inline constexpr const wchar_t* kSingleInstanceMutex = L"Local\\CorvaneDesktopV110";

// The mutex name for the data folder `dir`, whose default is `default_dir`.
std::wstring instance_mutex_name(const std::filesystem::path& dir, const std::filesystem::path& default_dir);

// try_single_instance_lock() on the mutex `name`.
std::unique_ptr<InstanceLock> try_instance_mutex(const std::wstring& name);

}  // namespace corvane::core::platform::detail
