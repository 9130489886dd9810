#pragma once
// Writes the built-in tools and tool catalogue out as plain files: into a directory of the user's
// choice (`--export-root`), or into the versioned content root that the companion program reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "platform/core/result.hpp"

namespace tovik::root_export {

struct ExportResult {
  std::size_t files = 0;
  std::uint64_t bytes = 0;  // decompressed
};

// Keys under "/tools/" or "/catalog/", except "/catalog/og/" and "/catalog/previews/".
bool is_selected(std::string_view key);
// True when <dir>/catalog/tools/index.json is a regular file (symbolic links followed).
bool is_populated(const std::filesystem::path& dir);

// Writes every selected asset below `target`, one decompressed asset at a time. The first failing
// directory creation or write ends it with the operating system's description of the failure;
// files written before stay.
Result<ExportResult> export_to(const context::Assets& assets, const std::filesystem::path& target);

// `--export-root`: exports, reports on standard error and returns the process status (0 or 1).
int export_and_report(const context::Assets& assets, const std::string& target);
// The run mode: export_and_report, then end the process with its status.
[[noreturn]] void run_export(context::AppContext context, std::string target);

// <data home>/app.tovik.Desktop/root/<version>; absent without a data home.
std::optional<std::filesystem::path> content_root(const context::AppContext& context);
// The content root, exported first (through a per-process staging directory renamed into place)
// unless it is already populated. Prints its own failure line and then returns nothing.
std::optional<std::filesystem::path> ensure_root(const context::AppContext& context);
std::optional<std::filesystem::path> ensure_root(const context::Assets& assets,
                                                 const std::optional<std::filesystem::path>& root);

}  // namespace tovik::root_export
