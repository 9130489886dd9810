#pragma once
// The headless windows' own commands, as adapters over a page command call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wire/wire.hpp"

namespace tovik::cli {

struct LogArgs {
  std::string level, msg;
};
Result<LogArgs> decode_log(const wire::Call& call);

struct WriteArgs {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> filename;
};
// The bytes are moved out of the call.
Result<WriteArgs> decode_write(wire::Call& call);

Result<std::string> decode_fail(const wire::Call& call);

}  // namespace tovik::cli
