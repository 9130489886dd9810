#include "context/command_authority.hpp"

namespace tovik::context {

CommandAuthorityData build_command_authority() {
  return {std::make_shared<const permissions::CommandAuthority>(permissions::build_main_authority())};
}

}  // namespace tovik::context
