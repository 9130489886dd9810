#pragma once
// The command authority as the application context carries it: the permission catalog and the main
// window's grant (context/permissions), built once on the context thread. The run modes hand
// `authority` to the web-view layer (webview::App::Options::authority); it is immutable and shared.
#include <memory>

#include "context/permissions/authority.hpp"
#include "context/permissions/fs_scope.hpp"

namespace tovik::context {

struct CommandAuthorityData {
  std::shared_ptr<const permissions::CommandAuthority> authority;
};

CommandAuthorityData build_command_authority();

// The authority a run mode that opens windows hands to the web-view layer: the context's, or a fresh
// one for a context built without it (never in practice).
std::shared_ptr<const permissions::CommandAuthority> window_authority(const CommandAuthorityData& data);

// The file-system scope the authority grants (its global scope `fs`), over the application's own
// directories. One per application: the file-system, image and save-dialog commands share it.
std::shared_ptr<permissions::FsScope> granted_fs_scope(const permissions::CommandAuthority& authority);

}  // namespace tovik::context
