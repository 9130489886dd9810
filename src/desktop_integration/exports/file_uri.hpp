#pragma once
// The file URL of an absolute path, as the URL standard builds it: "file://", then "/" and each
// path component with the path-segment percent-encode set of special schemes applied.
#include <string>
#include <string_view>

namespace tovik::desktop_integration {

// `path` holds the path's bytes and must start with "/". Empty, "." components vanish; ".." stays.
// Bytes listed in `also_encode` are percent-encoded too (a consumer that splits on them, such as
// `dbus-send` on ",", must not see them raw).
std::string file_uri(std::string_view path, std::string_view also_encode = {});

}  // namespace tovik::desktop_integration
