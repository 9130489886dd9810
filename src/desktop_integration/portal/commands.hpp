#pragma once
// Router rows of the portal commands. All four are asynchronous and block their thread until the
// portal answers: the router runs them on the async runtime's pool for blocking work.
#include <filesystem>
#include <optional>

#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::desktop_integration {

// `path` text, `target` text → null.
Result<wire::ordered_json> desktop_set_wallpaper_command(const wire::Call& call);
// `bytes` byte string, `ext` text, `target` text → null. `app_cache_dir` is dirs::app_cache_dir().
Result<wire::ordered_json> desktop_set_wallpaper_bytes_command(
    const wire::Call& call, const std::optional<std::filesystem::path>& app_cache_dir);
// No arguments (the payload is ignored) → colour text.
Result<wire::ordered_json> desktop_pick_color_command(const wire::Call& call);
// No arguments (the payload is ignored) → colour text or null; never fails.
Result<wire::ordered_json> desktop_read_accent_command(const wire::Call& call);

}  // namespace tovik::desktop_integration
