/*
 * Keeps this process's nearby-device state: it advertises this device over mDNS under a fresh
 * random instance name, browses for other devices on a detached thread that folds resolved and
 * removed records into the peer table, and answers the page's polls and the transport's peer
 * look-ups from that table. Every operation goes through the one lock on `Nearby::nearby_state`,
 * and a poisoned lock becomes an error or a silent return. The daemon is created on first need by
 * `ensure_daemon` and kept in the state, so advertising and browsing share it. The invite listener
 * is started before the first advert, because the advert carries its port.
 */
#include "nearby/nearby.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "native_transport/sessions.hpp"
#include "platform/core/text.hpp"
#include "platform/core/unicode.hpp"

namespace tovik::nearby {

namespace {

// Wall-clock milliseconds since the epoch, clamped to 0 when the clock reads before it; the
// default `Nearby::clock`.
std::uint64_t system_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Shared by every `gen_token` call across threads; each `fetch_add` hands out a distinct earlier
// value.
std::atomic<std::uint64_t> token_counter{0};

// Runs detached until the channel ends or, after an event, browsing is found switched off. It
// holds no lock while blocked in `recv`. It keeps a raw pointer, so the `Nearby` must outlive it;
// the object from `state()` is never destroyed.
void browse_thread(Nearby* nearby, std::shared_ptr<mdns::EventChannel> events) {
  while (auto event = events->recv()) {
    if (auto* r = std::get_if<mdns::Resolved>(&*event)) {
      absorb_resolved(*nearby, *r);
    } else if (auto* gone = std::get_if<mdns::Removed>(&*event)) {
      absorb_removed(*nearby, gone->fullname);
    }
    // A poisoned lock (empty `s`) does not end the loop; only `browsing` being false does.
    auto s = nearby->nearby_state.lock();
    if (s && !(*s)->browsing) return;
  }
}

}  // namespace

// Linear scan of at most MAX_NONCES entries. When the table is full the oldest entry is dropped,
// so a nonce older than the last 4096 accepted ones is accepted again.
bool NearbyState::accept_nonce(const std::string& nonce) {
  for (const auto& n : nonces)
    if (n == nonce) return false;
  if (nonces.size() >= MAX_NONCES) nonces.pop_front();
  nonces.push_back(nonce);
  return true;
}

Nearby::Nearby() : Nearby(mdns::create_daemon, native_transport::ensure_transport_listener) {}
Nearby::Nearby(DaemonFactory daemon, TransportPort transport)
    : make_daemon(std::move(daemon)), transport_port(std::move(transport)), clock(system_now_ms) {}

// Allocated with `new` and never deleted, so threads holding a pointer to it never see it
// destroyed, even during static destruction at exit.
Nearby& state() {
  static auto* s = new Nearby();
  return *s;
}

// Xorshift-style generator that gives the same output for the same t, c and n. OR-ing in 1 keeps
// the state nonzero, since a zero state stays zero under these shifts. Each character is the low 5
// bits taken between the shifts, which index the 32-letter alphabet.
std::string gen_token_from(std::uint64_t t, std::uint64_t c, std::size_t n) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::uint64_t s = (t ^ c) | 1;
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    out += alphabet[s & 31];
    s ^= s << 17;
  }
  return out;
}

std::string gen_token(std::size_t n) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t t = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  // The value before the add is used, and each call advances it by a fixed odd step, so seeds do
  // not come from the clock alone.
  const std::uint64_t c = token_counter.fetch_add(0x9E3779B97F4A7C15ULL);
  return gen_token_from(t, c, n);
}

std::string display_name(std::string_view raw) {
  // Trims first and then counts code points, e.g. "  Ann  " gives "Ann"; input of only white space
  // gives "".
  return std::string(unicode::first_code_points(unicode::trim_white_space(raw), NAME_MAX_CHARS));
}

// Examples: "+8080" gives 8080, while "65536", "-1", "" and "+" each give 0. The check inside the
// loop stops before v can overflow on long input. "0" also gives 0.
std::uint16_t parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return 0;
  }
  return static_cast<std::uint16_t>(v);
}

// A failed factory call stores nothing, so the next call tries again.
Result<std::shared_ptr<mdns::Daemon>> ensure_daemon(Nearby& nearby, NearbyState& s) {
  if (s.daemon) return s.daemon;
  auto d = nearby.make_daemon();
  if (!d) return err("mDNS unavailable: " + d.error());
  s.daemon = *d;
  return s.daemon;
}

// Re-advertising withdraws the earlier advert and registers one under a new random instance, so
// peers see a new id each time.
Status nearby_set_visible(Nearby& nearby, std::string_view raw_name) {
  const std::string name = display_name(raw_name);
  auto s = nearby.nearby_state.lock();
  if (!s) return err("nearby state poisoned");
  auto& st = **s;
  // `listener_port` is set only on success, so a failed start is retried on the next call.
  if (!st.listener_port) {
    auto port = start_listener(nearby);
    if (!port) return std::move(port).take_error();
    st.listener_port = *port;
  }
  auto daemon = ensure_daemon(nearby, st);
  if (!daemon) return std::move(daemon).take_error();
  // Uses the same instance-plus-type form that `absorb_resolved` compares against a record's
  // fullname.
  if (st.visible && st.own_instance) (*daemon)->unregister(*st.own_instance + "." + std::string(SERVICE_TYPE));
  std::uint16_t tport = 0;
  // A failing transport look-up is not an error: the advert then carries t=0, which
  // `resolve_transport` treats as having no transport.
  if (auto t = nearby.transport_port(); t) tport = *t;
  mdns::ServiceRecord info;
  info.type = std::string(SERVICE_TYPE);
  info.instance = "tovik-" + gen_token(10);
  info.host = info.instance + ".local.";
  info.port = *st.listener_port;
  // "v" is fixed at 1, "n" carries the display name, "k" is 'd', and "t" is the port as decimal
  // text, which `absorb_resolved` reads back with `parse_port`.
  info.properties = {{"v", "1"}, {"n", name}, {"k", "d"}, {"t", std::to_string(tport)}};
  info.auto_addresses = true;
  if (auto v = mdns::validate(info); !v) return err("Could not build the advert: " + v.error());
  if (auto r = (*daemon)->register_service(info); !r) return err("Could not start advertising: " + r.error());
  st.visible = true;
  st.own_instance = info.instance;
  return {};
}

// Succeeds even when nothing was advertised. The invite listener stays bound and `listener_port`
// stays set.
Status nearby_hide(Nearby& nearby) {
  auto s = nearby.nearby_state.lock();
  if (!s) return err("nearby state poisoned");
  auto& st = **s;
  if (st.daemon && st.own_instance) st.daemon->unregister(*st.own_instance + "." + std::string(SERVICE_TYPE));
  st.visible = false;
  st.own_instance.reset();
  return {};
}

// Turning browsing off clears the peer table. Turning it on is a no-op while already browsing.
Status nearby_browse(Nearby& nearby, bool on) {
  auto s = nearby.nearby_state.lock();
  if (!s) return err("nearby state poisoned");
  auto& st = **s;
  if (!on) {
    st.browsing = false;
    st.peers.clear();
    if (st.daemon) st.daemon->stop_browse(std::string(SERVICE_TYPE));
    return {};
  }
  if (st.browsing) return {};
  auto daemon = ensure_daemon(nearby, st);
  if (!daemon) return std::move(daemon).take_error();
  auto events = (*daemon)->browse(std::string(SERVICE_TYPE));
  if (!events) return err("Could not start browsing: " + events.error());
  try {
    // The thread takes the lock still held here before checking `browsing`, so it sees the true
    // value set just below. If creating the thread throws, the browse is stopped so that no browse
    // runs without a reader.
    std::thread(browse_thread, &nearby, *events).detach();
  } catch (const std::system_error& e) {
    (*daemon)->stop_browse(std::string(SERVICE_TYPE));
    return err(std::string("Could not start browsing: ") + e.what());
  }
  st.browsing = true;
  return {};
}

void absorb_resolved(Nearby& nearby, const mdns::Resolved& record) {
  // Names and values reach the page as JSON text: bytes that are not UTF-8 cannot be shown, so such
  // a value counts as absent and such a peer id is not listed.
  if (!text::is_valid_utf8(record.fullname)) return;
  // Absent and non-UTF-8 values both come back as "", so both fall to the defaults below.
  auto property = [&](std::string_view key) {
    auto v = record.property(key);
    return v && text::is_valid_utf8(*v) ? *v : std::string();
  };
  auto s = nearby.nearby_state.lock();
  if (!s) return;
  auto& st = **s;
  // This device's own advert is never listed.
  if (st.own_instance && record.fullname == *st.own_instance + "." + std::string(SERVICE_TYPE)) return;
  // At MAX_PEERS (128) entries a new id is dropped, but an id already listed still updates.
  if (st.peers.size() >= MAX_PEERS && st.peers.count(record.fullname) == 0) return;
  // A record without addresses is skipped and leaves any earlier entry as it was.
  if (record.addresses.empty()) return;
  Peer p;
  p.name = display_name(property("n"));
  if (p.name.empty()) p.name = "Someone";
  const std::string k = property("k");
  // Only the first character counts: "mobile" gives 'm', "x" or "" gives 'd'.
  p.kind = (!k.empty() && (k[0] == 'm' || k[0] == 'd')) ? k[0] : 'd';
  p.addr = record.addresses.front();
  p.addr.scope_id = 0;
  p.tport = parse_port(property("t"));
  p.port = record.port;
  // Replaces any earlier entry for the same fullname.
  st.peers[record.fullname] = std::move(p);
}

// Erasing an unknown id does nothing; a poisoned lock is ignored.
void absorb_removed(Nearby& nearby, const std::string& fullname) {
  auto s = nearby.nearby_state.lock();
  if (s) (*s)->peers.erase(fullname);
}

// Copies made under the lock: peers in id order from the map and invites in queue order; any kind
// other than 'm' reads as "desktop".
Result<PollOut> nearby_poll(Nearby& nearby) {
  auto s = nearby.nearby_state.lock();
  if (!s) return err("nearby state poisoned");
  PollOut out;
  for (const auto& [id, p] : (*s)->peers) out.peers.push_back({id, p.name, p.kind == 'm' ? "mobile" : "desktop"});
  for (const auto& i : (*s)->invites) out.invites.push_back({i.exchange_id, i.from_name, i.token});
  return out;
}

// Empty for an unknown peer, a peer with tport 0, or a poisoned lock. Otherwise it answers the
// transport port, not the invite port.
std::optional<std::pair<net::IpAddr, std::uint16_t>> resolve_transport(Nearby& nearby, const std::string& peer_id) {
  auto s = nearby.nearby_state.lock();
  if (!s) return std::nullopt;
  auto it = (*s)->peers.find(peer_id);
  if (it == (*s)->peers.end() || it->second.tport == 0) return std::nullopt;
  return std::pair{it->second.addr, it->second.tport};
}

std::optional<std::pair<net::IpAddr, std::uint16_t>> resolve_transport(const std::string& peer_id) {
  return resolve_transport(state(), peer_id);
}

native_transport::PeerLookup transport_lookup(Nearby& nearby) {
  // Captures `nearby` by reference, so it must outlive the returned look-up.
  return [&nearby](const std::string& peer_id) { return resolve_transport(nearby, peer_id); };
}

}  // namespace tovik::nearby
