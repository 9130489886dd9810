// Avahi's embeddable responder (avahi-core) on a threaded poll. Every call into the server from
// outside the poll thread holds the poll's lock; the callbacks run on the poll thread with it held.
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/mdns/mdns.hpp"

namespace tovik::mdns {

std::optional<std::string> Resolved::property(std::string_view key) const {
  for (const auto& [k, v] : txt)
    if (k == key) return v;
  return std::nullopt;
}

// One trailing dot is dropped and the split is at the last dot, so the domain is always one label:
// "_x._tcp.example.org" gives "_x._tcp.example" and "org". No dot, or a dot left at the start or
// end after trimming (as in "a.."), gives no result.
std::optional<std::pair<std::string, std::string>> split_type(std::string_view type) {
  if (!type.empty() && type.back() == '.') type.remove_suffix(1);
  auto dot = type.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == type.size()) return std::nullopt;
  return std::pair{std::string(type.substr(0, dot)), std::string(type.substr(dot + 1))};
}

// The type is checked by Avahi's strict rules on the part before the domain, and the host is
// checked without its trailing dot. The 255-byte TXT limit counts the key, the "=" and the value.
Status validate(const ServiceRecord& info) {
  auto split = split_type(info.type);
  if (!split || !avahi_is_valid_service_type_strict(split->first.c_str())) return err("invalid service type");
  if (!avahi_is_valid_service_name(info.instance.c_str())) return err("invalid instance name");
  std::string host = info.host;
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!avahi_is_valid_fqdn(host.c_str())) return err("invalid host name");
  for (const auto& [k, v] : info.properties) {
    if (k.empty() || k.find('=') != std::string::npos) return err("invalid TXT key");
    if (k.size() + 1 + v.size() > 255) return err("TXT entry " + k + " longer than 255 bytes");
  }
  return {};
}

namespace {

std::string strip_dot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string avahi_text(int error) { return avahi_strerror(error); }

// Avahi logs through its own handler to standard error; the program has no use for that chatter.
void quiet_log(AvahiLogLevel, const char*) {}

class AvahiDaemon;

// One browse of one type: its browser, a resolver per (interface, protocol, name) and the channel.
struct Browse {
  // Lets the static callbacks, which receive only this Browse, reach the server.
  AvahiDaemon* daemon = nullptr;
  std::string type;                 // as the caller gave it
  std::string type_without_domain;  // Avahi's form, without the domain
  std::string domain;
  AvahiSServiceBrowser* browser = nullptr;
  // Keyed per interface and protocol because the same instance is reported once per sighting; the
  // map both blocks duplicate resolvers and tells when the last sighting of a name is gone.
  std::map<std::tuple<AvahiIfIndex, AvahiProtocol, std::string>, AvahiSServiceResolver*> resolvers;
  // Shared with the caller, so it outlives the Browse; release closes it to mark the end of
  // events.
  std::shared_ptr<EventChannel> channel = std::make_shared<EventChannel>();
};

class AvahiDaemon final : public Daemon {
 public:
  AvahiDaemon() = default;
  // The poll thread is stopped first, so no callback runs while browses, groups and the server are
  // freed, and no lock is taken. The server is freed after the objects created on it.
  ~AvahiDaemon() override {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    for (auto& [type, b] : browses_) release(*b);
    for (auto& [name, g] : groups_) avahi_s_entry_group_free(g);
    if (server_ != nullptr) avahi_server_free(server_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  // The server is created on the poll's API before the poll thread starts, so this setup needs no
  // lock.
  Status start() {
    avahi_set_log_function(quiet_log);
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return err("could not create the mDNS event loop");
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    // Publish only what the program asks for: no host records, HINFO, workstation or domain.
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.disallow_other_stacks = 0;  // share port 5353 with a system responder
    config.add_service_cookie = 0;
    int error = 0;
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, nullptr, nullptr, &error);
    avahi_server_config_free(&config);
    if (server_ == nullptr) return err(avahi_text(error));
    if (avahi_threaded_poll_start(poll_) < 0) return err("could not start the mDNS thread");
    return {};
  }

  // Validation and the type split happen before the lock. One entry group then collects the
  // address records, when asked, and the service, and is committed whole. Each failure frees the
  // half-built group, so nothing partial is announced. Registering the same full name again frees
  // the old group, withdrawing its records, and keeps the new one.
  Status register_service(const ServiceRecord& info) override {
    if (auto st = validate(info); !st) return st;
    auto split = split_type(info.type);
    std::lock_guard guard(*this);
    AvahiSEntryGroup* group = avahi_s_entry_group_new(server_, nullptr, nullptr);
    if (group == nullptr) return err(avahi_text(avahi_server_errno(server_)));
    const std::string host = strip_dot(info.host);
    if (info.auto_addresses) {
      // Each address is published only on its own interface index, so a peer on one network is
      // never offered an address from another.
      for (const auto& [index, addr] : interface_addresses()) {
        AvahiAddress a{};
        a.proto = AVAHI_PROTO_INET;
        // IpAddr holds IPv4 in its first four bytes in network order, the order Avahi's IPv4
        // address field uses.
        std::memcpy(&a.data.ipv4.address, addr.bytes.data(), 4);
        int r = avahi_server_add_address(server_, group, index, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                         host.c_str(), &a);
        if (r < 0) {
          avahi_s_entry_group_free(group);
          return err(avahi_text(r));
        }
      }
    }
    AvahiStringList* txt = nullptr;
    // Adding prepends and the record is written from the list's end, so adding in order keeps the
    // properties in order on the wire.
    for (const auto& [k, v] : info.properties) txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
    int r = avahi_server_add_service_strlst(server_, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_COOKIE,
                                            info.instance.c_str(), split->first.c_str(), split->second.c_str(),
                                            host.c_str(), info.port, txt);
    avahi_string_list_free(txt);
    if (r >= 0) r = avahi_s_entry_group_commit(group);
    if (r < 0) {
      avahi_s_entry_group_free(group);
      return err(avahi_text(r));
    }
    auto [it, fresh] = groups_.emplace(info.fullname(), group);
    if (!fresh) {
      avahi_s_entry_group_free(it->second);
      it->second = group;
    }
    return {};
  }

  void unregister(const std::string& fullname) override {
    std::lock_guard guard(*this);
    auto it = groups_.find(fullname);
    if (it == groups_.end()) return;
    avahi_s_entry_group_free(it->second);  // sends the goodbye
    groups_.erase(it);
  }

  // The Browse lives on the heap, owned by browses_, so the pointer given to Avahi as userdata
  // stays put while the map changes. The new browser is created before any old browse of the same
  // type is released, so a failure leaves the old one running.
  Result<std::shared_ptr<EventChannel>> browse(const std::string& type) override {
    auto split = split_type(type);
    if (!split) return err("invalid service type");
    auto b = std::make_unique<Browse>();
    b->daemon = this;
    b->type = type;
    b->type_without_domain = split->first;
    b->domain = split->second;
    std::lock_guard guard(*this);
    b->browser = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                             b->type_without_domain.c_str(), b->domain.c_str(), AvahiLookupFlags(0),
                                             on_browse, b.get());
    if (b->browser == nullptr) return err(avahi_text(avahi_server_errno(server_)));
    auto channel = b->channel;
    if (auto old = browses_.find(type); old != browses_.end()) release(*old->second);
    browses_[type] = std::move(b);
    return channel;
  }

  void stop_browse(const std::string& type) override {
    std::lock_guard guard(*this);
    auto it = browses_.find(type);
    if (it == browses_.end()) return;
    release(*it->second);
    browses_.erase(it);
  }

  // BasicLockable over the poll's lock, for std::lock_guard.
  void lock() { avahi_threaded_poll_lock(poll_); }
  void unlock() { avahi_threaded_poll_unlock(poll_); }

 private:
  // Resolvers are freed before the browser, then the channel is closed so its reader sees the end.
  // The Browse itself stays valid until its owner erases it. Callers hold the poll lock or have
  // stopped the poll thread.
  static void release(Browse& b) {
    for (auto& [key, r] : b.resolvers) avahi_s_service_resolver_free(r);
    b.resolvers.clear();
    if (b.browser != nullptr) avahi_s_service_browser_free(b.browser);
    b.browser = nullptr;
    b.channel->close();
  }

  // Rebuilds the full name with a trailing dot: "printer" with "_ipp._tcp" and "local" gives
  // "printer._ipp._tcp.local.". Resolved and Removed both use this form, so a receiver can match
  // them.
  static std::string fullname_of(const char* name, const Browse& b) {
    return std::string(name) + "." + b.type_without_domain + "." + b.domain + ".";
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char*, const char*, AvahiLookupResultFlags, void* userdata) {
    auto* b = static_cast<Browse*>(userdata);
    if (name == nullptr) return;  // cache exhausted, all for now, failure
    auto key = std::make_tuple(iface, proto, std::string(name));
    if (event == AVAHI_BROWSER_NEW) {
      // A NEW for a sighting that already has a resolver is ignored, keeping one resolver per key.
      if (b->resolvers.count(key) != 0) return;
      AvahiSServiceResolver* r =
          avahi_s_service_resolver_new(b->daemon->server_, iface, proto, name, b->type_without_domain.c_str(),
                                       b->domain.c_str(), AVAHI_PROTO_INET, AvahiLookupFlags(0), on_resolve, b);
      if (r != nullptr) b->resolvers.emplace(key, r);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      auto it = b->resolvers.find(key);
      if (it == b->resolvers.end()) return;
      avahi_s_service_resolver_free(it->second);
      b->resolvers.erase(it);
      // The same service may still be seen on another interface.
      for (const auto& [k, r] : b->resolvers)
        if (std::get<2>(k) == name) return;
      b->channel->send(Removed{b->type, fullname_of(name, *b)});
    }
  }

  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char*, const char*, const char*, const AvahiAddress* a,
                         std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    // On failure the resolver stays in the map, so a later REMOVE for that sighting still frees
    // it.
    if (event != AVAHI_RESOLVER_FOUND || name == nullptr) return;
    auto* b = static_cast<Browse*>(userdata);
    Resolved r;
    r.fullname = fullname_of(name, *b);
    r.port = port;
    // Only an IPv4 address is kept, so addresses holds at most one entry per event.
    if (a != nullptr && a->proto == AVAHI_PROTO_INET) {
      net::IpAddr ip;
      std::memcpy(ip.bytes.data(), &a->data.ipv4.address, 4);
      r.addresses.push_back(ip);
    }
    for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
      char* key = nullptr;
      char* value = nullptr;
      std::size_t size = 0;
      // Entries that cannot be split are skipped. Key and value are allocated by Avahi, so they
      // are freed after being copied.
      if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
      std::optional<std::string> v;
      // A null value means the entry had no "=", which stays distinct from an empty value.
      if (value != nullptr) v = std::string(value, size);
      r.txt.emplace_back(key, std::move(v));
      avahi_free(key);
      avahi_free(value);
    }
    b->channel->send(std::move(r));
  }

  // The IPv4 address of every interface that is up, can multicast and is not loopback.
  static std::vector<std::pair<AvahiIfIndex, net::IpAddr>> interface_addresses() {
    std::vector<std::pair<AvahiIfIndex, net::IpAddr>> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0 || (i->ifa_flags & IFF_MULTICAST) == 0)
        continue;
      auto ip = net::IpAddr::from_sockaddr(i->ifa_addr);
      // Interfaces whose name yields no index are skipped, because Avahi publishes per index.
      const unsigned index = if_nametoindex(i->ifa_name);
      if (ip && index != 0) out.emplace_back(static_cast<AvahiIfIndex>(index), *ip);
    }
    freeifaddrs(list);
    return out;
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  std::map<std::string, AvahiSEntryGroup*> groups_;
  std::map<std::string, std::unique_ptr<Browse>> browses_;
};

}  // namespace

// If start fails, d is dropped on return and its destructor frees whatever start had created,
// since each handle is checked for null there.
Result<std::shared_ptr<Daemon>> create_daemon() {
  auto d = std::make_shared<AvahiDaemon>();
  if (auto st = d->start(); !st) return std::move(st).take_error();
  return std::shared_ptr<Daemon>(std::move(d));
}

}  // namespace tovik::mdns
