#include "context/command_authority.hpp"

namespace tovik::context {

CommandAuthorityData build_command_authority() { return {}; }

}  // namespace tovik::context
