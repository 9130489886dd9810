#pragma once
// Wallpaper, colour pick and accent colour through the XDG desktop portals. Every function blocks
// its calling thread until the portal has answered (a dialog may stay open for minutes): run them
// on a pool meant for blocking work, never on the UI thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::desktop_integration {

// "both" and "lockscreen" as they are (case matters); anything else "background".
std::string wallpaper_set_on(std::string_view target);
// "png", "jpg", "jpeg" or "webp" as they are (case matters); anything else "png".
std::string wallpaper_extension(std::string_view ext);

// Offers the image at the absolute `path` as the wallpaper, with the portal's preview. The
// portal's response code is not examined: a cancelled preview is no error.
Status desktop_set_wallpaper(const std::string& path, const std::string& target);

// Writes `bytes` to "wallpaper.<ext>" in `app_cache_dir` (absent: "unknown path") and offers that
// file. Calls with the same extension run one after another until the portal has answered, so a
// later call cannot replace the image an earlier request still points at.
Status desktop_set_wallpaper_bytes(const std::optional<std::filesystem::path>& app_cache_dir,
                                   const std::vector<std::uint8_t>& bytes, const std::string& ext,
                                   const std::string& target);

// The colour the user picked on the screen, as colour text; cancelling is an error.
Result<std::string> desktop_pick_color();

// The desktop's accent colour as colour text, or absent when the desktop cannot or does not tell.
std::optional<std::string> desktop_read_accent();

}  // namespace tovik::desktop_integration
