#pragma once
// Renders one tool to a file by starting this executable again as a command-line headless run.
#include <filesystem>
#include <string>

#include "platform/core/result.hpp"

namespace tovik::render_server {

// Blocks until the child has ended or has been killed at the render time limit plus 15 seconds.
Status render_via_child(const std::string& tool_url, const std::string& output_path);
// The same with another program in place of this executable (tests use a stub).
Status render_via_child(const std::string& tool_url, const std::string& output_path,
                        const std::filesystem::path& program);

}  // namespace tovik::render_server
