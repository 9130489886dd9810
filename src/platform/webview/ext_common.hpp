#pragma once
// Pieces shared by the built-in extensions (internal to platform/webview).
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::webview::extensions {

// A base directory by name ("AppData", "AppConfig", "AppCache", "AppLocalData", "Download", "Home",
// "Document", "Picture", "Desktop", "Temp", …).
Result<std::filesystem::path> base_directory(std::string_view name);

// Open file handles of `fs|open` and images of `image|…` share one numbering of resources, closed by
// `resources|close`.
std::uint32_t next_resource_id();
Result<wire::ordered_json> close_resource(std::uint32_t resource_id);
bool close_image(std::uint32_t resource_id);  // false when `resource_id` is no image

}  // namespace tovik::webview::extensions
