#pragma once
// The content type of a file of the built-in web application, as the asset scheme sends it.
#include <string>
#include <string_view>

namespace tovik::mime {

// The MIME type by the extension of `name` (case-insensitive); text types carry ";charset=utf-8".
// A name without a known extension is told by the first bytes of `content` (WebAssembly, images,
// fonts, PDF, audio, video, 3D models); anything else is "application/octet-stream".
std::string content_type(std::string_view name, std::string_view content);

}  // namespace tovik::mime
