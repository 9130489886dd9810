/*
 * Decodes the arguments of the headless window's log, write and fail commands from a page call;
 * each decoder stops at the first bad argument and returns that error unchanged.
 */
#include "cli/headless/commands.hpp"

namespace tovik::cli {

Result<LogArgs> decode_log(const wire::Call& call) {
  auto level = call.arg<std::string>("level", wire::as_string);
  if (!level) return std::move(level).take_error();
  auto msg = call.arg<std::string>("msg", wire::as_string);
  if (!msg) return std::move(msg).take_error();
  return LogArgs{std::move(*level), std::move(*msg)};
}

Result<WriteArgs> decode_write(wire::Call& call) {
  auto bytes = call.take_bytes("bytes");
  if (!bytes) return std::move(bytes).take_error();
  // The bytes are taken from the call first, so a bad filename is reported after they have already
  // been moved out.
  auto filename = call.opt<std::string>("filename", wire::as_string);
  if (!filename) return std::move(filename).take_error();
  return WriteArgs{std::move(*bytes), std::move(*filename)};
}

Result<std::string> decode_fail(const wire::Call& call) { return call.arg<std::string>("message", wire::as_string); }

}  // namespace tovik::cli
