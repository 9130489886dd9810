/*
 * Adapts the session functions to page commands. Each handler reads its text arguments from the
 * wire call, returns the first decoding error unchanged, calls the matching session function and
 * turns its answer into JSON. Keys are inserted one by one into ordered_json, so answers keep the
 * order written here.
 */
#include "native_transport/commands.hpp"

#include "platform/core/base64.hpp"

namespace tovik::native_transport {

namespace {
Result<std::string> text_arg(const wire::Call& call, std::string_view key) {
  return call.arg<std::string>(key, wire::as_string);
}
}  // namespace

wire::ordered_json to_json(const NativeConnected& c) {
  wire::ordered_json o = wire::ordered_json::object();
  o["sessionId"] = c.session_id;
  o["plateHex"] = c.plate_hex;
  return o;
}

wire::ordered_json to_json(const NativeFrame& f) {
  wire::ordered_json o = wire::ordered_json::object();
  o["lane"] = std::string(lane_name(f.lane));
  // Frame data leaves as base64 text and the lane as its name, since the answer is JSON.
  o["data"] = base64::encode(f.data);
  return o;
}

Result<wire::ordered_json> native_adopt_command(const wire::Call& call) {
  auto id = text_arg(call, "sessionId");
  if (!id) return std::move(id).take_error();
  return wire::ordered_json(native_adopt(*id));
}

Result<wire::ordered_json> native_poll_inbound_command(const wire::Call&) {
  wire::ordered_json out = wire::ordered_json::array();
  for (const auto& c : native_poll_inbound()) out.push_back(to_json(c));
  return out;
}

Result<wire::ordered_json> native_close_command(const wire::Call& call) {
  auto id = text_arg(call, "sessionId");
  if (!id) return std::move(id).take_error();
  native_close(*id);
  return wire::ordered_json(nullptr);
}

Result<wire::ordered_json> native_plate_command(const wire::Call& call) {
  auto id = text_arg(call, "sessionId");
  if (!id) return std::move(id).take_error();
  auto plate = native_plate(*id);
  // An unknown session answers null rather than failing.
  if (!plate) return wire::ordered_json(nullptr);
  return wire::ordered_json(*plate);
}

Result<wire::ordered_json> native_recv_command(const wire::Call& call) {
  auto id = text_arg(call, "sessionId");
  if (!id) return std::move(id).take_error();
  auto frames = native_recv(*id);
  // A missing session or a poisoned inbox lock comes back as the error.
  if (!frames) return std::move(frames).take_error();
  wire::ordered_json out = wire::ordered_json::array();
  for (const auto& f : *frames) out.push_back(to_json(f));
  return out;
}

Result<wire::ordered_json> native_send_command(const wire::Call& call) {
  auto id = text_arg(call, "sessionId");
  if (!id) return std::move(id).take_error();
  // Arguments are read in the order sessionId, lane, data, and the first failure is the one
  // reported.
  auto lane = text_arg(call, "lane");
  if (!lane) return std::move(lane).take_error();
  auto data = text_arg(call, "data");
  if (!data) return std::move(data).take_error();
  // The lane name and the base64 are checked only inside native_send, which answers "unknown lane"
  // or "invalid base64".
  if (auto st = native_send(*id, *lane, *data); !st) return std::move(st).take_error();
  return wire::ordered_json(nullptr);
}

Result<wire::ordered_json> native_connect_command(const wire::Call& call, const PeerLookup& lookup) {
  auto peer = text_arg(call, "peerId");
  if (!peer) return std::move(peer).take_error();
  auto connected = native_connect(*peer, lookup);
  if (!connected) return std::move(connected).take_error();
  // The new session is already registered, and adopted, when this answer is built.
  return to_json(*connected);
}

}  // namespace tovik::native_transport
