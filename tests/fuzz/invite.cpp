// The invite protocol as a nearby device speaks it to us: the first bytes choose between the
// message reader alone (with the writers' round trip) and a whole inbound connection handled as the
// invite listener handles it.
#include <chrono>
#include <variant>

#include "fuzz/support.hpp"
#include "nearby/invite_wire.hpp"
#include "nearby/nearby.hpp"

using namespace tovik;
using namespace tovik::nearby;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000'000;

// What the writers make of a message must read back as the same message.
void round_trip(const Message& message) {
  std::string text;
  if (const auto* invite = std::get_if<Invite>(&message)) {
    text = encode_invite(invite->token, invite->exp, invite->nonce);
  } else if (const auto* reply = std::get_if<Reply>(&message)) {
    text = encode_reply(reply->token);
  } else {
    text = encode_decline();
  }
  auto again = parse_message(text);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->index() == message.index());
  if (const auto* invite = std::get_if<Invite>(&message)) {
    const auto& b = std::get<Invite>(*again);
    FUZZ_CHECK(b.token == invite->token && b.nonce == invite->nonce && b.exp == invite->exp);
  } else if (const auto* reply = std::get_if<Reply>(&message)) {
    FUZZ_CHECK(std::get<Reply>(*again).token == reply->token);
  }
}

Nearby& listener_state() {
  static Nearby* nearby = [] {
    auto* n = new Nearby([]() -> Result<std::shared_ptr<mdns::Daemon>> { return err("no daemon here"); },
                         []() -> Result<std::uint16_t> { return err("no transport here"); });
    n->clock = [] { return kNow; };
    n->answer_wait = std::chrono::milliseconds(0);
    (*n->nearby_state.lock())->visible = true;
    return n;
  }();
  return *nearby;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    auto message = parse_message(rest);
    if (message) {
      round_trip(*message);
      if (const auto* invite = std::get_if<Invite>(&*message)) (void)invite_acceptable(kNow, *invite);
    }
    return 0;
  }
  // A whole connection: length-prefixed frame, message, acceptance window, nonce cache, queue.
  fuzz::Connection connection(rest);
  handle_invite_conn(listener_state(), net::Socket(connection.take()));
  auto s = listener_state().nearby_state.lock();
  FUZZ_CHECK(s && (*s)->invites.empty());  // nobody answered: the invite left the queue again
  return 0;
}
