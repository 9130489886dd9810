#pragma once
// The command authority's data: the permission catalog and the main window's grant. A placeholder
// until the permission tables land in context/permissions/.
namespace tovik::context {

struct CommandAuthorityData {};

CommandAuthorityData build_command_authority();

}  // namespace tovik::context
