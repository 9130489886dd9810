#pragma once
// Nearby devices: this device's mDNS advert, browsing for other devices into the peer table, and
// one-shot invite exchanges with them. One state object per process (`state()`), behind one lock;
// tests make their own.
//
// Lock order: the nearby state lock before the transport listener's lock; nothing here waits for a
// peer or for the page while holding it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native_transport/sessions.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/result.hpp"
#include "platform/mdns/mdns.hpp"
#include "platform/net/net.hpp"
#include "platform/runtime/runtime.hpp"

namespace tovik::nearby {

inline constexpr std::string_view SERVICE_TYPE = "_tovik._tcp.local.";
inline constexpr std::size_t MAX_PENDING_INVITES = 32;
inline constexpr std::size_t MAX_NONCES = 4096;
inline constexpr std::size_t MAX_PEERS = 128;
inline constexpr std::size_t NAME_MAX_CHARS = 32;
inline constexpr std::size_t SENT_TOKEN_MAX = 131072;
// Inbound invite connections being read or waiting for the page; more are closed at once.
inline constexpr int MAX_INVITE_CONNECTIONS = 64;

struct Peer {
  std::string name;
  char kind = 'd';         // 'm' mobile, 'd' desktop
  std::uint16_t port = 0;  // invite listener
  std::uint16_t tport = 0; // encrypted transport, 0 when none
  net::IpAddr addr;
};

struct Response {
  bool decline = false;
  std::string token;
  static Response reply(std::string t) { return {false, std::move(t)}; }
  static Response declined() { return {true, {}}; }
};

struct PendingInvite {
  std::shared_ptr<runtime::Channel<Response>> reply;
  std::string exchange_id;
  std::string from_name;
  std::string token;
};

struct NearbyState {
  std::deque<PendingInvite> invites;
  std::deque<std::string> nonces;
  std::optional<std::string> own_instance;
  std::shared_ptr<mdns::Daemon> daemon;
  std::map<std::string, Peer> peers;
  std::optional<std::uint16_t> listener_port;
  bool visible = false;
  bool browsing = false;

  // True when the nonce is new (and now remembered); the caller holds the lock.
  bool accept_nonce(const std::string& nonce);
};

using DaemonFactory = std::function<Result<std::shared_ptr<mdns::Daemon>>()>;
using TransportPort = std::function<Result<std::uint16_t>()>;

class Nearby {
 public:
  // By default the Avahi responder and the process-wide transport listener.
  Nearby();
  Nearby(DaemonFactory daemon, TransportPort transport);
  Nearby(const Nearby&) = delete;

  Guarded<NearbyState> nearby_state;
  DaemonFactory make_daemon;
  TransportPort transport_port;
  std::atomic<int> invite_connections{0};
  // Milliseconds since the Unix epoch; replaceable in tests.
  std::function<std::uint64_t()> clock;
  // How long an inbound invite waits for the page's answer; shortened in tests.
  std::chrono::milliseconds answer_wait{180000};
};

// The process-wide state, created on first use and never destroyed (detached threads use it).
Nearby& state();

// Short identifiers from "abcdefghijklmnopqrstuvwxyz234567"; not for secrets.
std::string gen_token(std::size_t n);
std::string gen_token_from(std::uint64_t t, std::uint64_t c, std::size_t n);

// The locked state's daemon, created on first need: "mDNS unavailable: {}".
Result<std::shared_ptr<mdns::Daemon>> ensure_daemon(Nearby& nearby, NearbyState& locked);

// Page operations.
Status nearby_set_visible(Nearby& nearby, std::string_view name);
Status nearby_hide(Nearby& nearby);
Status nearby_browse(Nearby& nearby, bool on);

struct PeerOut {
  std::string id;
  std::string name;
  std::string kind;  // "mobile" or "desktop"
};
struct InviteOut {
  std::string exchange_id;
  std::string from_name;
  std::string token;
};
struct PollOut {
  std::vector<PeerOut> peers;
  std::vector<InviteOut> invites;
};
Result<PollOut> nearby_poll(Nearby& nearby);

// Runs the exchange on the pool for blocking work and waits for it.
Result<std::string> nearby_exchange_invite(Nearby& nearby, const std::string& peer_id, const std::string& token);
Status nearby_send_reply(Nearby& nearby, const std::string& exchange_id, const std::string& token);
Status nearby_decline(Nearby& nearby, const std::string& exchange_id);

// For the other parts and for tests.
void absorb_resolved(Nearby& nearby, const mdns::Resolved& record);
void absorb_removed(Nearby& nearby, const std::string& fullname);
std::optional<std::pair<net::IpAddr, std::uint16_t>> resolve_transport(Nearby& nearby, const std::string& peer_id);
// The process-wide form.
std::optional<std::pair<net::IpAddr, std::uint16_t>> resolve_transport(const std::string& peer_id);
// The look-up native_transport::native_connect takes, over this state's peer table.
native_transport::PeerLookup transport_lookup(Nearby& nearby);
Result<std::string> exchange_blocking(const net::IpAddr& addr, std::uint16_t port, const std::string& token,
                                      std::uint64_t now_ms);
Status complete_invite(Nearby& nearby, const std::string& exchange_id, Response response);
// Binds the invite listener (0.0.0.0, any port) and starts its accept loop; answers the port.
Result<std::uint16_t> start_listener(Nearby& nearby);
// The receiver's handling of one inbound connection (runs on its own thread).
void handle_invite_conn(Nearby& nearby, net::Socket conn);

// The display name rule: Unicode white space trimmed, at most 32 characters.
std::string display_name(std::string_view raw);
// "t": optional "+", one or more ASCII digits, at most 65535; anything else 0.
std::uint16_t parse_port(std::string_view text);

}  // namespace tovik::nearby
