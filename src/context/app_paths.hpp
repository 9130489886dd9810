#pragma once
// Where the running program lies: its executable (from the operating system, never from argv[0]
// or the current directory) and its resource directory.
#include <filesystem>

#include "context/config.hpp"
#include "platform/core/result.hpp"

namespace tovik::context {

// The running executable, from /proc/self/exe.
Result<std::filesystem::path> current_exe();

// The application's resource directory for an executable at `exe`: installed under a ".../usr/bin"
// directory (a system package, an AppImage or an unpacked package tree) it is ".../usr/lib/<product
// name>"; anywhere else (a build tree, a portable copy) it is the executable's own directory.
std::filesystem::path resource_dir(const PackageInfo& package, const std::filesystem::path& exe);

}  // namespace tovik::context
