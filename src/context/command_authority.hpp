#pragma once
// The command authority as the application context carries it: the permission catalog and the main
// window's grant (context/permissions), built once on the context thread. The run modes hand
// `authority` to the web-view layer (webview::App::Options::authority); it is immutable and shared.
#include <memory>

#include "context/permissions/authority.hpp"

namespace tovik::context {

struct CommandAuthorityData {
  std::shared_ptr<const permissions::CommandAuthority> authority;
};

CommandAuthorityData build_command_authority();

}  // namespace tovik::context
