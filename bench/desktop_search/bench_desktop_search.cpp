// The tool search over a synthetic catalogue (default 5,000 tools): queries per second and the 99th
// percentile of one query, for the index alone and for GetInitialResultSet through a private
// dbus-daemon that this benchmark starts, each beside a reference measured in the same run:
//  - the index against a bare memmem scan of the same lower-cased texts (what any linear search
//    must at least pay; the index adds the weights, the ordering and the row references);
//  - the bus call against org.freedesktop.DBus.Peer.Ping on the same connection (one round trip
//    that does no work), so the ratio is the cost of the search and its answer.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_integration/dbus/services.hpp"
#include "desktop_integration/focus.hpp"
#include "desktop_integration/search_index.hpp"
#include "platform/core/unicode.hpp"
#include "platform/runtime/runtime.hpp"

using namespace tovik;
using namespace tovik::desktop_integration;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double per_second = 0, p50_us = 0, p99_us = 0;
};

template <class F>
Stats measure(std::size_t runs, F&& one) {
  std::vector<double> us;
  us.reserve(runs);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    one(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  return {static_cast<double>(runs) / total_s, us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// A vocabulary of a few common words and many made-up ones, as a large catalogue would have: most
// terms hit a small share of the tools, a few hit many.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {"qr",    "code",   "print", "poster", "card",  "social", "calendar", "colour",
                                  "brand", "slide",  "deck",  "banner", "label", "ticket", "invoice",  "badge",
                                  "menu",  "report", "chart", "story",  "cover", "flyer",  "sticker",  "Σίσυφος"};
    static const char* syllables[] = {"ka", "lo", "mi", "ter", "pan", "dro", "vi", "sen", "qu", "ab",
                                      "or", "ex", "ri", "zu", "fel", "nor", "tis", "gra", "ph", "um"};
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
      std::string word;
      for (unsigned n = 2 + rng() % 3; n > 0; --n) word += syllables[rng() % 20];
      w.push_back(word);
    }
    return w;
  }();
  return words;
}

std::string catalogue(std::size_t tools) {
  std::mt19937 rng(7);
  const auto& words = vocabulary();
  // Common words come up often, made-up ones rarely.
  auto word = [&] { return words[rng() % 4 == 0 ? rng() % 24 : 24 + rng() % (words.size() - 24)]; };
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < tools; ++i) {
    const std::string name = word() + " " + word();
    list.push_back({{"id", word() + "-" + std::to_string(i)},
                    {"name", name},
                    {"description", "Make a " + word() + " " + word() + " for your " + word() + " and " + word() + "."},
                    {"tags", {word(), word(), word()}},
                    {"listed", true}});
  }
  return nlohmann::json{{"tools", list}}.dump();
}

std::vector<std::vector<std::string>> queries(std::size_t n) {
  std::mt19937 rng(11);
  const auto& words = vocabulary();
  auto word = [&] { return words[rng() % 2 == 0 ? rng() % 24 : 24 + rng() % (words.size() - 24)]; };
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> terms{word()};
    if (rng() % 3 == 0) terms.push_back(word());
    for (auto& t : terms) {
      if (static_cast<unsigned char>(t[0]) >= 0x80) continue;  // keep multi-byte words whole
      if (rng() % 2) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
      if (rng() % 4 == 0 && t.size() > 3) t.resize(3);  // prefixes, as typed
    }
    out.push_back(std::move(terms));
  }
  return out;
}

void print(const char* what, const Stats& s) {
  std::printf("  %-34s %10.0f queries/s   p50 %8.2f us   p99 %8.2f us\n", what, s.per_second, s.p50_us, s.p99_us);
}

// A dbus-daemon of our own; its address, or empty.
std::string start_bus(GPid* pid) {
  gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                   const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"), nullptr};
  gint out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, pid, nullptr, &out,
                                nullptr, &error)) {
    std::fprintf(stderr, "no dbus-daemon: %s\n", error->message);
    g_error_free(error);
    return {};
  }
  std::string address;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(out);
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t tools = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const std::size_t runs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  const std::string doc = catalogue(tools);
  const auto index = dbus::Index::parse(doc);
  const auto qs = queries(1000);
  std::printf("catalogue: %zu tools (%zu bytes), %zu distinct queries\n", index.rows().size(), doc.size(), qs.size());
  // Loading runs once, on the UI thread, when the services start; against parsing the JSON alone.
  const Stats load = measure(5, [&](std::size_t) { (void)dbus::Index::parse(doc); });
  const Stats json = measure(5, [&](std::size_t) { (void)nlohmann::json::parse(doc); });
  std::printf("index load: %.1f ms; parsing the JSON alone: %.1f ms (ratio %.2f)\n", load.p50_us / 1000,
              json.p50_us / 1000, load.p50_us / json.p50_us);

  // Reference: a bare memmem of every lowered term over every lowered text, nothing else.
  std::vector<std::vector<std::string>> lowered;
  for (const auto& q : qs) {
    std::vector<std::string> l;
    for (const auto& t : q) l.push_back(unicode::to_lower(t));
    lowered.push_back(std::move(l));
  }
  std::size_t sink = 0;
  const Stats scan = measure(runs, [&](std::size_t i) {
    for (const auto& row : index.rows()) {
      for (const auto& term : lowered[i % lowered.size()]) {
        for (const auto& [text, w] : row.search_fields) {
          sink += ::memmem(text.data(), text.size(), term.data(), term.size()) != nullptr ? w : 0;
        }
      }
    }
  });
  const Stats alone = measure(runs, [&](std::size_t i) { sink += index.matches(qs[i % qs.size()]).size(); });
  std::printf("index alone (goal: p50 under 100 us):\n");
  print("Index::matches", alone);
  print("reference: bare memmem scan", scan);
  std::printf("  ratio index/reference (p50): %.2f\n", alone.p50_us / scan.p50_us);

  GPid pid = 0;
  const std::string address = start_bus(&pid);
  if (address.empty()) return sink == 42 ? 1 : 0;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  App app;
  app.events = std::make_shared<DesktopEvents>();
  TRAY_READY = true;
  app.asset = [&doc](std::string_view) -> std::optional<std::string> { return doc; };
  // As in the running application: every call is a task of the blocking pool.
  app.spawn = [](std::function<void()> task) { runtime::Runtime::shared().spawn_blocking(std::move(task)); };
  dbus::serve(app);

  GError* error = nullptr;
  GDBusConnection* client = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (client == nullptr) {
    std::fprintf(stderr, "client: %s\n", error->message);
    return 1;
  }
  auto call = [&](const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
    GVariant* r = g_dbus_connection_call_sync(client, dest, path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  };
  // Wait for the name: the services start on their own task.
  for (int i = 0; i < 500 && !call(dbus::kSearchProviderName, dbus::kSearchProviderPath, "org.freedesktop.DBus.Peer",
                                   "Ping", nullptr);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::size_t bus_runs = std::max<std::size_t>(runs / 10, 100);
  const Stats ping = measure(bus_runs, [&](std::size_t) {
    call(dbus::kSearchProviderName, dbus::kSearchProviderPath, "org.freedesktop.DBus.Peer", "Ping", nullptr);
  });
  const Stats search = measure(bus_runs, [&](std::size_t i) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& t : qs[i % qs.size()]) g_variant_builder_add(&b, "s", t.c_str());
    call(dbus::kSearchProviderName, dbus::kSearchProviderPath, "org.gnome.Shell.SearchProvider2",
         "GetInitialResultSet", g_variant_new("(as)", &b));
  });
  std::printf("through the bus (one client, calls in sequence):\n");
  print("GetInitialResultSet", search);
  print("reference: Peer.Ping", ping);
  std::printf("  ratio search/reference (p50): %.2f\n", search.p50_us / ping.p50_us);
  ::kill(pid, SIGTERM);
  return sink == 42 ? 1 : 0;
}
