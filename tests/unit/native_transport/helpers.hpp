#pragma once
// Loopback session pairs for the transport tests: our responder and our initiator over real TCP.
#include <chrono>
#include <future>
#include <thread>

#include "native_transport/sessions.hpp"

namespace tovik::native_transport::test_support {

inline net::IpAddr loopback() { return net::IpAddr::v4(127, 0, 0, 1); }

// A connected TCP pair on loopback: {client, server}.
inline std::pair<net::Socket, net::Socket> tcp_pair() {
  auto l = net::Listener::bind(loopback(), 0);
  auto port = l->local_port();
  auto accepted = std::async(std::launch::async, [&] { return l->accept(); });
  auto c = net::connect(loopback(), *port, std::chrono::seconds(5));
  auto s = accepted.get();
  return {std::move(*c), std::move(*s)};
}

// Both ends of one finished handshake: {initiator, responder}.
inline std::pair<NativeSession, NativeSession> session_pair() {
  auto l = net::Listener::bind(loopback(), 0);
  auto port = l->local_port();
  auto responder = std::async(std::launch::async, [&]() -> Result<NativeSession> {
    auto s = l->accept();
    if (!s) return std::move(s).take_error();
    return accept(std::move(*s));
  });
  auto ini = connect_initiator(loopback(), *port);
  auto res = responder.get();
  if (!ini.ok() || !res.ok()) std::abort();
  return {std::move(*ini), std::move(*res)};
}

// Polls `p` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return p();
}

// True when the other end closes the connection within half a second without sending anything.
inline bool closed_at_once(const net::Socket& s) {
  (void)s.set_read_timeout(std::chrono::milliseconds(500));
  std::uint8_t b;
  auto r = s.read_exact({&b, 1});
  return !r.ok() && r.error().find("closed") != std::string::npos;
}

// Removes every registered session (the registry is process-wide).
inline void close_all() {
  std::vector<std::string> ids;
  if (auto reg = registry().lock())
    for (const auto& [id, e] : **reg) ids.push_back(id);
  for (const auto& id : ids) native_close(id);
}

}  // namespace tovik::native_transport::test_support
