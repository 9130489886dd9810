/*
 * Wraps the main window's authority in a shared, immutable pointer and derives the file-system
 * scope from its global fs grant. window_authority builds a new authority only when the context
 * holds none, and a missing fs grant yields an empty scope.
 */
#include "context/command_authority.hpp"

namespace tovik::context {

CommandAuthorityData build_command_authority() {
  return {std::make_shared<const permissions::CommandAuthority>(permissions::build_main_authority())};
}

std::shared_ptr<const permissions::CommandAuthority> window_authority(const CommandAuthorityData& data) {
  if (data.authority) return data.authority;
  return build_command_authority().authority;
}

std::shared_ptr<permissions::FsScope> granted_fs_scope(const permissions::CommandAuthority& authority) {
  const permissions::Scope* granted = authority.global_scope("fs");
  return std::make_shared<permissions::FsScope>(granted != nullptr ? *granted : permissions::Scope{},
                                                permissions::FsScope::default_base_dirs());
}

}  // namespace tovik::context
