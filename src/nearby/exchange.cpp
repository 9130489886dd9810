// Invite exchanges: the sender's one connection, and the receiver's accept loop with one thread per
// inbound connection that queues the invite for the page and writes the page's answer back.
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "native_transport/frames.hpp"
#include "nearby/invite_wire.hpp"
#include "nearby/nearby.hpp"

namespace tovik::nearby {

using namespace std::chrono_literals;

namespace {

// The sender waits up to 180 s for the answer because the receiver holds the invite until someone
// answers on the page. The receiver allows only 30 s for the invite frame to arrive.
constexpr auto CONNECT_TIMEOUT = 8s;
constexpr auto SENDER_READ_TIMEOUT = 180s;
constexpr auto RECEIVER_READ_TIMEOUT = 30s;

}  // namespace

// Binds port 0 on every IPv4 interface, so the system picks the port, which is answered. The
// accept loop runs on a detached thread that shares nearby.invite_connections, is limited to
// MAX_INVITE_CONNECTIONS, and hands each connection to handle_invite_conn. `nearby` is captured by
// reference, so it has to outlive that thread.
Result<std::uint16_t> start_listener(Nearby& nearby) {
  auto listener = net::Listener::bind(net::IpAddr::v4(0, 0, 0, 0), 0);
  if (!listener) return err("Could not open a nearby port: " + listener.error());
  auto port = listener->local_port();
  if (!port) return err("Could not read the nearby port: " + port.error());
  // std::thread throws std::system_error when no thread can be started; that case gets the same
  // message as a failed bind.
  try {
    std::thread(native_transport::accept_private_connections, std::move(*listener), std::ref(nearby.invite_connections),
                MAX_INVITE_CONNECTIONS, [&nearby](net::Socket conn) { handle_invite_conn(nearby, std::move(conn)); })
        .detach();
  } catch (const std::system_error& e) {
    return err(std::string("Could not open a nearby port: ") + e.what());
  }
  return *port;
}

Result<std::string> exchange_blocking(const net::IpAddr& addr, std::uint16_t port, const std::string& token,
                                      std::uint64_t now_ms) {
  // The address is copied and only the copy has its scope id cleared; the peer entry keeps its own
  // address.
  net::IpAddr target = addr;
  target.scope_id = 0;
  auto conn = net::connect(target, port, CONNECT_TIMEOUT);
  if (!conn) return err("Could not reach that device. It may have gone away.");
  if (auto st = conn->set_read_timeout(SENDER_READ_TIMEOUT); !st) return std::move(st).take_error();
  // The invite expires INVITE_LIFETIME_MS after the caller's clock (now 1,000,000 gives exp
  // 1,120,000). Each call carries a fresh nonce from gen_token(16).
  const std::string body = encode_invite(token, now_ms + INVITE_LIFETIME_MS, gen_token(16));
  if (!write_frame(*conn, body)) return err("Could not send the invite.");
  auto answer = read_frame(*conn);
  if (!answer) return err("No answer from that device.");
  auto message = parse_message(*answer);
  if (!message) return std::move(message).take_error();
  // A Reply answers its token. A Decline and any other message kind each map to their own error
  // text.
  if (auto* r = std::get_if<Reply>(&*message)) return std::move(r->token);
  if (std::holds_alternative<Decline>(*message)) return err("They declined.");
  return err("That device answered with the wrong message.");
}

// Runs on the connection's own thread. Every failure before queueing returns without writing, so
// the sender only ever sees "No answer". A queued invite blocks this thread for up to
// nearby.answer_wait, until complete_invite answers on its channel.
void handle_invite_conn(Nearby& nearby, net::Socket conn) {
  (void)conn.set_read_timeout(RECEIVER_READ_TIMEOUT);
  auto body = read_frame(conn);
  if (!body) return;
  auto message = parse_message(*body);
  if (!message) return;
  auto* invite = std::get_if<Invite>(&*message);
  // Anything other than an Invite, or an invite outside the acceptance window, is dropped.
  if (invite == nullptr || !invite_acceptable(nearby.clock(), *invite)) return;
  const std::string exchange_id = gen_token(12);
  auto channel = std::make_shared<runtime::Channel<Response>>();
  {
    auto s = nearby.nearby_state.lock();
    if (!s) return;
    auto& st = **s;
    // The checks run under the same lock as the push, so the list cannot pass MAX_PENDING_INVITES.
    // Because of short-circuiting, accept_nonce is consulted only when the receiver is visible and
    // the list has room.
    if (!st.visible || st.invites.size() >= MAX_PENDING_INVITES || !st.accept_nonce(invite->nonce)) return;
    st.invites.push_back(PendingInvite{channel, exchange_id, "Someone", std::move(invite->token)});
  }
  auto answer = channel->recv_for(nearby.answer_wait);
  // The entry is removed whether an answer came or the wait ran out. If complete_invite already
  // erased it, erase_if finds nothing.
  if (auto s = nearby.nearby_state.lock()) {
    auto& invites = (*s)->invites;
    std::erase_if(invites, [&](const PendingInvite& p) { return p.exchange_id == exchange_id; });
  }
  channel->close();  // a late answer is dropped
  // With no answer in time, the connection closes without a write.
  if (!answer) return;
  (void)write_frame(conn, answer->decline ? encode_decline() : encode_reply(answer->token));
}

// The channel pointer is copied before erase, which destroys the entry that holds it. An id that
// is not found (timed out or already answered) still returns success and sends nothing.
Status complete_invite(Nearby& nearby, const std::string& exchange_id, Response response) {
  auto s = nearby.nearby_state.lock();
  if (!s) return err("nearby state poisoned");
  auto& invites = (*s)->invites;
  for (auto it = invites.begin(); it != invites.end(); ++it) {
    if (it->exchange_id != exchange_id) continue;
    auto channel = it->reply;
    invites.erase(it);
    channel->send(std::move(response));
    break;
  }
  return {};
}

Result<std::string> nearby_exchange_invite(Nearby& nearby, const std::string& peer_id, const std::string& token) {
  // The size is checked before any lookup or network work.
  if (token.size() > SENT_TOKEN_MAX) return err("That invite is too large to send.");
  net::IpAddr addr;
  std::uint16_t port = 0;
  {
    // Address and port are copied under the lock, so the lock is released before the long
    // exchange.
    auto s = nearby.nearby_state.lock();
    if (!s) return err("nearby state poisoned");
    auto it = (*s)->peers.find(peer_id);
    if (it == (*s)->peers.end()) return err("That device is no longer nearby.");
    addr = it->second.addr;
    port = it->second.port;
  }
  // An advert can name any address; invites go to the local network only.
  if (!native_transport::is_private(addr)) return err("Refusing to send an invite to a non-private address.");
  const std::uint64_t now = nearby.clock();
  try {
    // The exchange runs on the runtime's blocking pool, and the lambda captures copies. get()
    // waits for it. Exceptions from scheduling or from the future become an error text.
    auto done = runtime::Runtime::shared().blocking([addr, port, token, now] { return exchange_blocking(addr, port, token, now); });
    return done.get();
  } catch (const std::exception& e) {
    return err(std::string("Nearby exchange failed to run: ") + e.what());
  }
}

Status nearby_send_reply(Nearby& nearby, const std::string& exchange_id, const std::string& token) {
  // The answer goes out as one frame; one that cannot be framed would be dropped unseen, so it is
  // refused here and the invite stays pending.
  if (encode_reply(token).size() > FRAME_MAX) return err("That reply is too large to send.");
  return complete_invite(nearby, exchange_id, Response::reply(token));
}

// Declines the pending invite; an unknown id is accepted quietly, as in complete_invite.
Status nearby_decline(Nearby& nearby, const std::string& exchange_id) {
  return complete_invite(nearby, exchange_id, Response::declined());
}

}  // namespace tovik::nearby
