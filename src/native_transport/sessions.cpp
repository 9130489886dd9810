/*
 * Holds the process-wide registry of encrypted sessions. Each session is either dialled by
 * native_connect or accepted on the listener that ensure_transport_listener starts. It is
 * registered with its transport state, writer socket, inbox, and alive and adopted flags, shared
 * by pointer between the registry entry and a detached reader thread that decrypts incoming frames
 * into the inbox. The page drains the inbox with native_recv, sends with native_send and ends a
 * session with native_close. Inbound sessions start unadopted: native_poll_inbound lists them and
 * reaps old ones, and the reader bounds their queue until native_adopt marks them.
 */
#include "native_transport/sessions.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/core/base64.hpp"

namespace tovik::native_transport {

using namespace std::chrono_literals;

namespace {

constexpr auto WRITE_TIMEOUT = 20s;
// Every wait in the reader wakes at least this often to recheck alive and adopted, even without a
// notify.
constexpr auto QUEUE_WAIT = 250ms;
// Send buffers grown past one full frame are freed after the send instead of kept.
constexpr std::size_t KEPT_SEND_BUFFER = 4 + TRANSPORT_FRAME_MAX;

std::uint64_t system_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
std::atomic<std::uint64_t (*)()> clock_fn{&system_now_ms};

std::atomic<std::uint64_t> session_counter{0};
std::atomic<int> active_handshakes{0};

std::string hex_number(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Order matters: alive goes false first, so a reader woken by the socket shutdown or by the notify
// sees it and stops.
void shut_down(const SessionEntry& e) {
  e.alive->store(false);
  if (e.shutdown_handle) e.shutdown_handle->shutdown_both();
  e.inbox->cv.notify_all();
}

// Reads, decrypts and queues frames until the connection ends or the session is shut down.
void reader_loop(net::Socket sock, std::shared_ptr<Guarded<noise::TransportState>> transport,
                 std::shared_ptr<SharedInbox> inbox, std::shared_ptr<std::atomic<bool>> alive,
                 std::shared_ptr<std::atomic<bool>> adopted) {
  FrameReader reader(sock);
  while (alive->load()) {
    auto body = reader.next();
    if (!body) break;
    // Decrypted straight out of the read buffer into the payload's own (pooled) storage.
    Payload payload = Payload::with_size(body->size() > noise::TAG_LEN + 1 ? body->size() - noise::TAG_LEN - 1 : 0);
    Lane lane;
    {
      auto t = transport->lock();
      if (!t) break;
      auto r = decrypt_frame_into(**t, *body, payload.bytes());
      if (!r) break;
      lane = *r;
    }
    auto box = inbox->box.lock();
    if (!box) break;
    auto& in = **box;
    const std::size_t size = payload.size();
    // An unadopted session holds its frame back while that frame would push queued bytes over
    // UNADOPTED_QUEUE_BYTES. Adoption, native_recv or a close wakes it, and the inbox lock is
    // released while waiting.
    while (!adopted->load() && alive->load() && in.queued_bytes + size > UNADOPTED_QUEUE_BYTES)
      inbox->cv.wait_for(box->native(), QUEUE_WAIT);
    if (lane == Lane::Presence) {
      if (!alive->load()) break;
      // Presence keeps only the newest: a full ring drops its oldest entry, and that entry's bytes
      // leave the count. Other lanes wait for room instead of dropping.
      if (in.presence.full()) in.queued_bytes -= in.presence.pop_front().size();
      in.presence.push_back(std::move(payload));
    } else {
      while (in.frames.full() && alive->load()) inbox->cv.wait_for(box->native(), QUEUE_WAIT);
      if (!alive->load()) break;
      in.frames.push_back({lane, std::move(payload)});
    }
    // The count covers both queues, and native_recv sets it back to zero.
    in.queued_bytes += size;
  }
  // However the loop ends, alive turns false, so later sends fail with "session closed".
  alive->store(false);
}

// Looks an id up and copies the entry's shared parts; the registry is released on return.
Result<SessionEntry> find_session(const std::string& id) {
  auto reg = registry().lock();
  if (!reg) return err("registry poisoned");
  auto it = (*reg)->find(id);
  if (it == (*reg)->end()) return err("no such session");
  // Returns a copy of the shared pointers, so the parts stay usable after native_close erases the
  // entry.
  return it->second;
}

void handshake(net::Socket stream) {
  auto session = accept(std::move(stream));
  // A failed handshake or registration leaves no trace, and an accepted session starts unadopted.
  // This runs on the handler thread, so it keeps its handshake slot until registration ends.
  if (session) (void)register_session(std::move(*session), false);
}

Guarded<std::optional<std::uint16_t>>& transport_port() {
  static auto* port = new Guarded<std::optional<std::uint16_t>>();
  return *port;
}

}  // namespace

Guarded<Registry>& registry() {
  static auto* reg = new Guarded<Registry>();  // never destroyed: detached threads may outlive main
  return *reg;
}

std::uint64_t now_ms() { return clock_fn.load()(); }
void set_clock_for_testing(std::uint64_t (*clock)()) { clock_fn.store(clock ? clock : &system_now_ms); }

Result<std::uint16_t> ensure_transport_listener() {
  auto port = transport_port().lock();
  if (!port) return err("listener state poisoned");
  // The lock is held through bind and thread start, so concurrent callers share one listener.
  // After that, every call returns the cached port.
  if (**port) return ***port;
  // Binds all IPv4 interfaces on a port the system picks; the accept loop drops peers outside the
  // private ranges.
  auto listener = net::Listener::bind(net::IpAddr::v4(0, 0, 0, 0), 0);
  if (!listener) return err("bind transport port: " + listener.error());
  auto bound = listener->local_port();
  if (!bound) return std::move(bound).take_error();
  try {
    std::thread(accept_private_connections, std::move(*listener), std::ref(active_handshakes), MAX_HANDSHAKES,
                handshake).detach();
  } catch (const std::system_error& e) {
    return err(std::string("start transport listener: ") + e.what());
  }
  **port = *bound;
  return *bound;
}

Result<std::string> register_session(NativeSession session, bool adopted) {
  auto reader_handle = session.stream.try_clone();
  if (!reader_handle) return err("clone stream: " + reader_handle.error());
  (void)session.stream.set_read_timeout(std::nullopt);
  // This further handle is used only by shut_down, to interrupt the reader's blocked recv without
  // taking the writer's lock.
  auto shutdown_handle = session.stream.try_clone();
  if (!shutdown_handle) return err("clone stream: " + shutdown_handle.error());
  (void)session.stream.set_write_timeout(WRITE_TIMEOUT);

  SessionEntry entry;
  entry.hash = session.hash;
  entry.transport = std::make_shared<Guarded<noise::TransportState>>(std::move(session.transport));
  entry.writer = std::make_shared<Guarded<net::Socket>>(std::move(session.stream));
  entry.inbox = std::make_shared<SharedInbox>();
  entry.alive = std::make_shared<std::atomic<bool>>(true);
  entry.adopted = std::make_shared<std::atomic<bool>>(adopted);
  entry.shutdown_handle = std::make_shared<net::Socket>(std::move(*shutdown_handle));
  try {
    // The reader starts before the registry insert, and each failure below stops it through
    // shut_down.
    std::thread(reader_loop, std::move(*reader_handle), entry.transport, entry.inbox, entry.alive, entry.adopted).detach();
  } catch (const std::system_error& e) {
    shut_down(entry);
    return err(std::string("start reader: ") + e.what());
  }

  // Example: at 4,096 ms with counter 10 the id is "ns-1000-a". The counter keeps ids apart within
  // one millisecond.
  const std::string id = "ns-" + hex_number(now_ms()) + "-" + hex_number(session_counter.fetch_add(1));
  auto reg = registry().lock();
  if (!reg) {
    shut_down(entry);
    return err("registry poisoned");
  }
  if ((*reg)->size() >= MAX_SESSIONS) {
    reg->unlock();
    shut_down(entry);
    return err("too many native sessions");
  }
  entry.created_ms = now_ms();
  (*reg)->emplace(id, std::move(entry));
  return id;
}

void reap_unadopted(std::uint64_t now) {
  std::vector<SessionEntry> removed;
  {
    auto reg = registry().lock();
    if (!reg) return;
    for (auto it = (*reg)->begin(); it != (*reg)->end();) {
      const auto& e = it->second;
      // A clock that went back gives age 0, so no session is reaped early.
      const std::uint64_t age = now > e.created_ms ? now - e.created_ms : 0;
      if (!e.adopted->load() && age > UNADOPTED_MAX_AGE_MS) {
        removed.push_back(std::move(it->second));
        it = (*reg)->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& e : removed) shut_down(e);
}

std::string hex(noise::ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool base64_decode_into(std::string_view text, Bytes& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int count = 0;
  for (char c : text) {
    // Whitespace and '=' are skipped wherever they appear, so padding is optional. Any other
    // character outside the standard alphabet fails the whole decode.
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') continue;
    int v = value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      count = 0;
    }
  }
  // Three leftover digits carry 18 bits and give two bytes; two carry 12 bits and give one.
  // Example "QQ==": Q is 16, acc = 16·64 + 16 = 1040, and 1040 >> 4 = 65, the byte 'A'.
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  } else if (count == 2) {
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  }
  return true;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  Bytes out;
  if (!base64_decode_into(text, out)) return std::nullopt;
  return out;
}

Result<NativeConnected> native_connect(const std::string& peer_id, const PeerLookup& lookup) {
  auto target = lookup ? lookup(peer_id) : std::nullopt;
  if (!target) return err("that device is not nearby");
  if (!is_private(target->first)) return err("refusing to connect to a non-private address");
  auto session = connect_initiator(target->first, target->second);
  if (!session) return std::move(session).take_error();
  const std::string plate = hex(session->hash);
  // Outgoing sessions register adopted, so they are neither listed by native_poll_inbound nor
  // reaped.
  auto id = register_session(std::move(*session), true);
  if (!id) return std::move(id).take_error();
  return NativeConnected{*id, plate};
}

std::vector<NativeConnected> native_poll_inbound() {
  // Polling also reaps unadopted sessions older than UNADOPTED_MAX_AGE_MS, measured from
  // registration.
  reap_unadopted(now_ms());
  std::vector<NativeConnected> out;
  auto reg = registry().lock();
  if (!reg) return out;
  for (const auto& [id, e] : **reg)
    if (!e.adopted->load()) out.push_back({id, hex(e.hash)});
  return out;
}

bool native_adopt(const std::string& session_id) {
  auto reg = registry().lock();
  if (!reg) return false;
  auto it = (*reg)->find(session_id);
  if (it == (*reg)->end()) return false;
  it->second.adopted->store(true);
  it->second.inbox->cv.notify_all();  // a reader held back by the unadopted bound may go on
  return true;
}

std::optional<std::string> native_plate(const std::string& session_id) {
  auto reg = registry().lock();
  if (!reg) return std::nullopt;
  auto it = (*reg)->find(session_id);
  if (it == (*reg)->end()) return std::nullopt;
  return hex(it->second.hash);
}

Status native_send(const std::string& session_id, const std::string& lane_text, const std::string& data) {
  auto lane = lane_from_name(lane_text);
  if (!lane) return err("unknown lane");
  // Sends run one at a time on the page's thread; its payload and frame buffers are kept between them,
  // but not after an oversized attempt has blown them up.
  thread_local Bytes payload;
  // The Trim destructor runs on every return below, errors included.
  thread_local Bytes frame;
  struct Trim {
    ~Trim() {
      for (Bytes* b : {&payload, &frame})
        if (b->capacity() > KEPT_SEND_BUFFER) Bytes().swap(*b);
    }
  } trim;
  if (!base64_decode_into(data, payload)) return err("invalid base64");
  auto entry = find_session(session_id);
  if (!entry) return std::move(entry).take_error();
  if (!entry->alive->load()) return err("session closed");
  {
    // The reader holds this same lock to decrypt, so a session's encryption and decryption never
    // overlap.
    auto t = entry->transport->lock();
    if (!t) return err("tx poisoned");
    if (auto st = seal_frame_into(**t, *lane, payload, frame); !st) return st;
  }
  auto w = entry->writer->lock();
  if (!w) return err("write poisoned");
  return (*w)->write_all(frame);
}

Result<std::vector<NativeFrame>> native_recv(const std::string& session_id) {
  auto entry = find_session(session_id);
  if (!entry) return std::move(entry).take_error();
  std::vector<NativeFrame> out;
  {
    auto box = entry->inbox->box.lock();
    if (!box) return err("inbox poisoned");
    auto& in = **box;
    // Other lanes come first in arrival order, then presence, so presence frames always end the
    // list whatever their arrival.
    out.reserve(in.frames.size() + in.presence.size());
    while (!in.frames.empty()) {
      auto [lane, data] = in.frames.pop_front();
      out.push_back({lane, std::move(data)});
    }
    while (!in.presence.empty()) out.push_back({Lane::Presence, in.presence.pop_front()});
    in.queued_bytes = 0;
  }
  // Notified after the lock is released, this wakes a reader waiting for room or for the byte
  // bound.
  entry->inbox->cv.notify_all();
  return out;
}

void native_close(const std::string& session_id) {
  std::optional<SessionEntry> removed;
  {
    auto reg = registry().lock();
    if (!reg) return;
    auto it = (*reg)->find(session_id);
    // Closing an unknown or already closed id does nothing.
    if (it == (*reg)->end()) return;
    removed = std::move(it->second);
    (*reg)->erase(it);
  }
  shut_down(*removed);
}

}  // namespace tovik::native_transport
