/*
 * Adapters between the nearby page's wire calls and the nearby handlers. Each one decodes its
 * named arguments and returns the first decoding error unchanged, so the handler never runs with a
 * bad argument. It then passes the handler's error up, or wraps the success: null for handlers
 * that answer a Status, a JSON string for the exchange token, and the peers/invites object for a
 * poll.
 */
#include "nearby/commands.hpp"

namespace tovik::nearby {

namespace {
// Every text argument goes through the same decoder. Whatever error call.arg gives for a missing
// or non-text value is returned by the callers as it stands.
Result<std::string> text_arg(const wire::Call& call, std::string_view key) {
  return call.arg<std::string>(key, wire::as_string);
}
// Gives the answer shape of commands that return nothing: the Status error when it failed,
// otherwise a JSON null.
Result<wire::ordered_json> null_or(Status st) {
  if (!st) return std::move(st).take_error();
  return wire::ordered_json(nullptr);
}
}  // namespace

// Both arrays are created before their loops, so an empty poll still encodes as
// {"peers":[],"invites":[]} and the page always finds both keys.
wire::ordered_json to_json(const PollOut& poll) {
  wire::ordered_json out = wire::ordered_json::object();
  out["peers"] = wire::ordered_json::array();
  for (const auto& p : poll.peers) {
    wire::ordered_json o = wire::ordered_json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["kind"] = p.kind;
    out["peers"].push_back(std::move(o));
  }
  out["invites"] = wire::ordered_json::array();
  for (const auto& i : poll.invites) {
    wire::ordered_json o = wire::ordered_json::object();
    o["exchangeId"] = i.exchange_id;
    o["fromName"] = i.from_name;
    o["token"] = i.token;
    out["invites"].push_back(std::move(o));
  }
  return out;
}

Result<wire::ordered_json> nearby_set_visible_command(const wire::Call& call, Nearby& nearby) {
  auto name = text_arg(call, "name");
  if (!name) return std::move(name).take_error();
  return null_or(nearby_set_visible(nearby, *name));
}

Result<wire::ordered_json> nearby_hide_command(const wire::Call&, Nearby& nearby) { return null_or(nearby_hide(nearby)); }

Result<wire::ordered_json> nearby_browse_command(const wire::Call& call, Nearby& nearby) {
  auto on = call.arg<bool>("on", wire::as_bool);
  if (!on) return std::move(on).take_error();
  return null_or(nearby_browse(nearby, *on));
}

Result<wire::ordered_json> nearby_poll_command(const wire::Call&, Nearby& nearby) {
  auto poll = nearby_poll(nearby);
  if (!poll) return std::move(poll).take_error();
  return to_json(*poll);
}

// Both arguments are checked before the network exchange starts. On success the reply's token is
// answered as a plain JSON string.
Result<wire::ordered_json> nearby_exchange_invite_command(const wire::Call& call, Nearby& nearby) {
  auto peer = text_arg(call, "peerId");
  if (!peer) return std::move(peer).take_error();
  auto token = text_arg(call, "token");
  if (!token) return std::move(token).take_error();
  // The handler's error text (unreachable device, declined, wrong message) is passed up unchanged.
  auto answer = nearby_exchange_invite(nearby, *peer, *token);
  if (!answer) return std::move(answer).take_error();
  return wire::ordered_json(*answer);
}

Result<wire::ordered_json> nearby_send_reply_command(const wire::Call& call, Nearby& nearby) {
  auto id = text_arg(call, "exchangeId");
  if (!id) return std::move(id).take_error();
  auto token = text_arg(call, "token");
  if (!token) return std::move(token).take_error();
  return null_or(nearby_send_reply(nearby, *id, *token));
}

Result<wire::ordered_json> nearby_decline_command(const wire::Call& call, Nearby& nearby) {
  auto id = text_arg(call, "exchangeId");
  if (!id) return std::move(id).take_error();
  return null_or(nearby_decline(nearby, *id));
}

}  // namespace tovik::nearby
