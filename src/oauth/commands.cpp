/*
 * Adapts router calls to the OAuth functions: each command reads its named arguments, returns the
 * first argument error unchanged, and wraps the result as JSON.
 */
#include "oauth/commands.hpp"

namespace tovik::oauth {

namespace {
// Each list item must pass `as_u16`.
Result<std::vector<std::uint16_t>> as_ports(const wire::json& v) { return wire::as_list<std::uint16_t>(v, wire::as_u16); }
}  // namespace

Result<wire::ordered_json> oauth_listen_command(const wire::Call& call, OauthListeners& state) {
  // When "ports" is absent, nullopt is passed; `oauth_listen` treats that like an empty list and
  // binds any free port.
  auto ports = call.opt<std::vector<std::uint16_t>>("ports", as_ports);
  if (!ports) return std::move(ports).take_error();
  auto port = oauth_listen(*ports, state);
  if (!port) return std::move(port).take_error();
  return wire::ordered_json(*port);
}

Result<wire::ordered_json> oauth_open_command(const wire::Call& call) {
  auto raw = call.arg<std::string>("raw", wire::as_string);
  if (!raw) return std::move(raw).take_error();
  if (auto s = oauth_open(*raw); !s) return std::move(s).take_error();
  // Success answers JSON null.
  return wire::ordered_json(nullptr);
}

Result<wire::ordered_json> oauth_wait_command(const wire::Call& call, OauthListeners& state) {
  auto port = call.arg<std::uint16_t>("port", wire::as_u16);
  if (!port) return std::move(port).take_error();
  auto timeout = call.arg<std::uint64_t>("timeoutMs", wire::as_u64);
  if (!timeout) return std::move(timeout).take_error();
  // Blocks until a redirect with a query arrives or the clamped deadline passes.
  auto query = oauth_wait(*port, *timeout, state);
  if (!query) return std::move(query).take_error();
  return wire::ordered_json(*query);
}

}  // namespace tovik::oauth
