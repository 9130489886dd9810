// The tool search over a synthetic catalogue (default 5,000 tools): queries per second and the 99th
// percentile of one query, for the index alone and for GetInitialResultSet through a private
// dbus-daemon that this benchmark starts, each beside a reference doing the same work in the same
// run, whose output is compared with the program's:
//  - the index load against parsing the JSON and building the same rows plainly (rows compared);
//  - `Index::matches` against a plain search: every row's texts searched for every term, the same
//    weights, a full sort by the same order (the rows found, in order, compared for every call);
//  - the bus call against a bare GDBus answerer on the same bus running the same index search on
//    the connection's own thread (the returned ids compared for every call with each other and
//    with the plain search's), so the ratio is the cost of the service around the search.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_integration/dbus/services.hpp"
#include "desktop_integration/focus.hpp"
#include "desktop_integration/search_index.hpp"
#include "platform/private_bus/private_bus.hpp"
#include "platform/core/unicode.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/plain_search.hpp"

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

// The rows of the catalogue, built plainly: the same members and lower-cased texts the index keeps.
std::vector<dbus::ToolRow> plain_rows(const std::string& doc) {
  std::vector<dbus::ToolRow> rows;
  const auto j = nlohmann::json::parse(doc);
  for (const auto& e : j["tools"]) {
    if (e.contains("listed") && e["listed"].is_boolean() && !e["listed"].get<bool>()) continue;
    dbus::ToolRow row;
    row.id = e.value("id", std::string());
    if (row.id.empty()) continue;
    row.name = e.value("name", std::string());
    row.description = e.value("description", std::string());
    std::string tags;
    for (const auto& t : e["tags"]) tags += (tags.empty() ? "" : " ") + t.get<std::string>();
    row.search_fields = {{unicode::to_lower(row.name), 3},
                         {unicode::to_lower(tags), 2},
                         {unicode::to_lower(row.id), 2},
                         {unicode::to_lower(row.description), 1}};
    rows.push_back(std::move(row));
  }
  return rows;
}

bool same_rows(const std::vector<dbus::ToolRow>& a, const std::vector<dbus::ToolRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].description != b[i].description ||
        a[i].search_fields != b[i].search_fields) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> ids(const std::vector<dbus::ToolRow>& rows, const std::vector<std::size_t>& at) {
  std::vector<std::string> out;
  for (const auto i : at) out.push_back(rows[i].id);
  return out;
}

constexpr const char* kReferenceName = "org.tovik.BenchReference";
constexpr const char* kReferencePath = "/org/tovik/BenchReference";

// The reference answerer: a connection filter that answers GetInitialResultSet with the same index
// on the connection's own thread, as bare a GDBus service as there is.
struct Reference {
  const dbus::Index* index;
};

GDBusMessage* reference_filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kReferencePath) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "GetInitialResultSet") != 0 ||
      g_dbus_message_get_body(message) == nullptr ||
      !g_variant_is_of_type(g_dbus_message_get_body(message), G_VARIANT_TYPE("(as)"))) {
    return message;
  }
  const auto& index = *static_cast<Reference*>(data)->index;
  std::vector<std::string> terms;
  GVariantIter* iter = nullptr;
  g_variant_get(g_dbus_message_get_body(message), "(as)", &iter);
  const gchar* t = nullptr;
  while (g_variant_iter_next(iter, "&s", &t)) terms.emplace_back(t);
  g_variant_iter_free(iter);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto* row : index.matches(terms)) g_variant_builder_add(&b, "s", row->id.c_str());
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_message_set_body(reply, g_variant_new("(as)", &b));
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

GDBusConnection* connect(const std::string& address) {
  auto c = private_bus::connect_private(address);
  if (!c) std::fprintf(stderr, "connection: %s\n", c.error().c_str());
  return c ? *c : nullptr;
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
  // Loading runs once, on the UI thread, when the services start; against parsing the JSON and building
  // the same rows plainly.
  const auto plain = plain_rows(doc);
  if (!same_rows(plain, index.rows())) {
    std::fprintf(stderr, "the plain load built other rows than the index\n");
    return 1;
  }
  const Stats load = measure(5, [&](std::size_t) { (void)dbus::Index::parse(doc); });
  const Stats json = measure(5, [&](std::size_t) { (void)plain_rows(doc); });
  std::printf("index load: %.1f ms; parsing the JSON and building the same rows plainly: %.1f ms (ratio %.2f; rows "
              "equal)\n",
              load.p50_us / 1000, json.p50_us / 1000, load.p50_us / json.p50_us);

  // Each timed call's answer is kept (row positions) and compared after the clock stops.
  const auto& rows = index.rows();
  std::vector<std::vector<std::size_t>> ours(qs.size()), theirs(qs.size());
  const Stats scan = measure(runs, [&](std::size_t i) { theirs[i % qs.size()] = reference::plain_search(rows, qs[i % qs.size()]); });
  const Stats alone = measure(runs, [&](std::size_t i) {
    const auto found = index.matches(qs[i % qs.size()]);
    auto& slot = ours[i % qs.size()];
    slot.clear();
    for (const auto* row : found) slot.push_back(static_cast<std::size_t>(row - rows.data()));
  });
  std::size_t hits = 0;
  for (std::size_t q = 0; q < qs.size(); ++q) {
    if (ours[q] != theirs[q]) {
      std::fprintf(stderr, "query %zu: the index and the plain search found different rows\n", q);
      return 1;
    }
    hits += ours[q].size();
  }
  std::printf("index alone (goal: p50 under 100 us):\n");
  print("Index::matches", alone);
  print("reference: plain search", scan);
  std::printf("  ratio index/reference (p50): %.2f (the same rows for every query; %zu rows over %zu queries)\n",
              alone.p50_us / scan.p50_us, hits, qs.size());

  GPid pid = 0;
  const std::string address = start_bus(&pid);
  if (address.empty()) return 1;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  App app;
  app.events = std::make_shared<DesktopEvents>();
  TRAY_READY = true;
  app.asset = [&doc](std::string_view) -> std::optional<std::string> { return doc; };
  // As in the running application: every call is a task of the blocking pool.
  app.spawn = [](std::function<void()> task) { runtime::Runtime::shared().spawn_blocking(std::move(task)); };
  dbus::serve(app);

  // The reference answerer on a connection of its own.
  Reference reference{&index};
  GDBusConnection* answerer = connect(address);
  if (answerer == nullptr) return 1;
  g_dbus_connection_add_filter(answerer, reference_filter, &reference, nullptr);
  if (GVariant* r = g_dbus_connection_call_sync(answerer, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kReferenceName, 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)) {
    g_variant_unref(r);
  }

  GDBusConnection* client = connect(address);
  if (client == nullptr) return 1;
  // One GetInitialResultSet call; the ids answered, or nothing when the call failed.
  auto search_call = [&](const char* dest, const char* path, const std::vector<std::string>& terms)
      -> std::optional<std::vector<std::string>> {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& t : terms) g_variant_builder_add(&b, "s", t.c_str());
    GVariant* r = g_dbus_connection_call_sync(client, dest, path, "org.gnome.Shell.SearchProvider2",
                                              "GetInitialResultSet", g_variant_new("(as)", &b), G_VARIANT_TYPE("(as)"),
                                              G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
    if (r == nullptr) return std::nullopt;
    std::vector<std::string> out;
    GVariantIter* iter = nullptr;
    g_variant_get(r, "(as)", &iter);
    const gchar* s = nullptr;
    while (g_variant_iter_next(iter, "&s", &s)) out.emplace_back(s);
    g_variant_iter_free(iter);
    g_variant_unref(r);
    return out;
  };
  // Wait for the name: the services start on their own task.
  for (int i = 0; i < 500 && !search_call(dbus::kSearchProviderName, dbus::kSearchProviderPath, {}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::size_t bus_runs = std::max<std::size_t>(runs / 10, 100);
  std::vector<std::optional<std::vector<std::string>>> bus_ours(qs.size()), bus_theirs(qs.size());
  const Stats reference_bus = measure(bus_runs, [&](std::size_t i) {
    bus_theirs[i % qs.size()] = search_call(kReferenceName, kReferencePath, qs[i % qs.size()]);
  });
  const Stats search = measure(bus_runs, [&](std::size_t i) {
    bus_ours[i % qs.size()] = search_call(dbus::kSearchProviderName, dbus::kSearchProviderPath, qs[i % qs.size()]);
  });
  for (std::size_t q = 0; q < std::min(bus_runs, qs.size()); ++q) {
    if (!bus_ours[q] || !bus_theirs[q] || *bus_ours[q] != ids(plain, theirs[q]) || *bus_theirs[q] != *bus_ours[q]) {
      std::fprintf(stderr, "query %zu: %s\n", q,
                   !bus_ours[q] ? "GetInitialResultSet failed"
                   : !bus_theirs[q] ? "the reference answerer failed"
                                    : "the two answers differ");
      ::kill(pid, SIGTERM);
      return 1;
    }
  }
  std::printf("through the bus (one client, calls in sequence):\n");
  print("GetInitialResultSet", search);
  print("reference: bare GDBus answerer", reference_bus);
  std::printf("  ratio search/reference (p50): %.2f (the same ids for every call)\n", search.p50_us / reference_bus.p50_us);
  ::kill(pid, SIGTERM);
  return 0;
}
