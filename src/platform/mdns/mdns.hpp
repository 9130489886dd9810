#pragma once
// A narrow mDNS/DNS-SD interface: publish and withdraw a service, browse a service type with
// resolved/removed events. The implementation runs Avahi's embeddable responder on a thread of its
// own; the rest of the program never sees Avahi.
//
// Only IPv4 is spoken: an IPv6 link-local address without its scope cannot be dialled, and every
// device on a local network has an IPv4 address to reach it by.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/net/net.hpp"
#include "platform/runtime/runtime.hpp"

namespace tovik::mdns {

struct ServiceRecord {
  std::string type;      // "_name._tcp.local."
  std::string instance;  // the instance label, e.g. "tovik-abcdefghij"
  std::string host;      // "host.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> properties;  // TXT, in this order
  // The host name's address records are filled in from the interfaces' own IPv4 addresses, each
  // announced on its own interface.
  bool auto_addresses = true;

  std::string fullname() const { return instance + "." + type; }
};

struct Resolved {
  std::string fullname;  // "instance._name._tcp.local."
  std::uint16_t port = 0;
  std::vector<net::IpAddr> addresses;
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;  // a key alone has no value
  // The first property with this key; absent when missing or given without "=".
  std::optional<std::string> property(std::string_view key) const;
};

struct Removed {
  std::string type;
  std::string fullname;
};

using Event = std::variant<Resolved, Removed>;
using EventChannel = runtime::Channel<Event>;

class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual Status register_service(const ServiceRecord& info) = 0;
  // Withdraws a published service (its goodbye goes out on the daemon's thread); unknown names are
  // ignored.
  virtual void unregister(const std::string& fullname) = 0;
  // Starts browsing a type; a second browse of the same type replaces the first, whose channel is
  // closed. Events arrive on the channel until stop_browse.
  virtual Result<std::shared_ptr<EventChannel>> browse(const std::string& type) = 0;
  virtual void stop_browse(const std::string& type) = 0;
};

// Whether the record can be encoded: a valid service type, instance label and host name, and TXT
// entries of at most 255 bytes whose keys are not empty and hold no "=".
Status validate(const ServiceRecord& info);

// The embedded responder with its default settings; the text says why it could not start.
Result<std::shared_ptr<Daemon>> create_daemon();

// "_tovik._tcp.local." → {"_tovik._tcp", "local"}; absent when there is no domain part.
std::optional<std::pair<std::string, std::string>> split_type(std::string_view type);

}  // namespace tovik::mdns
