/*
 * Takes the url argument and the optional timeoutMs from the call, runs site_fetch and returns the
 * encoded snapshot; the first failing step's error is passed back unchanged.
 */
#include "site_fetch/commands.hpp"

#include "site_fetch/site_fetch.hpp"

namespace tovik::site_fetch {

Result<wire::ordered_json> site_fetch_command(const wire::Call& call) {
  auto url = call.arg<std::string>("url", wire::as_string);
  if (!url) return std::move(url).take_error();
  auto timeout = call.opt<std::uint64_t>("timeoutMs", wire::as_u64);
  if (!timeout) return std::move(timeout).take_error();
  auto result = site_fetch(*url, *timeout);
  if (!result) return std::move(result).take_error();
  return encode_result(*result);
}

}  // namespace tovik::site_fetch
