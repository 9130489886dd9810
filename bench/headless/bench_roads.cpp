// How a large byte list can travel from a page to the native side of WebKitGTK, each road carrying
// the same bytes and checked on arrival: JSON text by script message, JSON text by POST to a custom
// scheme (whole, and in 4 MiB slices), and the bytes themselves by POST. For each: the page's time
// to make what it sends, the round trip, and the UI process's peak memory over its level before
// (each road runs in a process of its own, so no road inherits another's heap).
//
//     xvfb-run -a build/bench/headless/bench_roads [megabytes]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Finds the line of /proc/self/status that begins with field (rfind at 0 is a prefix test) and
// parses the number after it. VmRSS and VmHWM are given in kB, so callers divide by 1024 for MiB;
// a missing field gives 0.
double kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field));
  return 0;
}

// What arrived for the current road: how many bytes and a checksum of the byte lists it carried.
struct Arrival {
  std::size_t size = 0;
  std::uint64_t sum = 0;
  // Resident size in MiB at the start of the round; every answer reports the peak as VmHWM minus
  // this, e.g. 310 − 120 = 190 MiB.
  double rss_before_mib = 0;
  std::string carry;  // JSON text slices may cut a number in two
};
// Shared by on_message and on_post, and reset by start_road at the start of each round, so sizes
// and sums never mix between rounds.
Arrival g_arrival;

void start_road() {
  // Writing 5 resets VmHWM to the current RSS, so a later VmHWM read covers only this round;
  // without it, an earlier round's peak would be reported again.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  g_arrival = Arrival{0, 0, kib("VmRSS:") / 1024, {}};
}

// Sum of the numbers in a JSON text of a list of byte values (what parsing it would give).
std::uint64_t sum_json_numbers(const char* text, std::size_t n) {
  // Digits build a value and any non-digit ends it, so "[12,3]" gives 12 + 3 = 15. The value added
  // on return counts a number that runs to the end of the text, as in "7" → 7.
  std::uint64_t sum = 0, value = 0;
  bool in_number = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      in_number = true;
    } else if (in_number) {
      sum += value;
      value = 0;
      in_number = false;
    }
  }
  return sum + value;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The string is newly allocated and freed with g_free below, after its last use.
  char* text = jsc_value_to_string(value);
  const std::size_t n = std::strlen(text);
  // Control words are checked before the payload case, so "start", "done" and report lines never
  // count towards size or sum.
  if (std::strncmp(text, "{\"report\":", 10) == 0) {
    std::printf("  %s\n", text + 10);  // the page's line for a finished round
    std::fflush(stdout);
  } else if (std::strcmp(text, "start") == 0) {
    start_road();
  } else if (std::strcmp(text, "done") == 0) {
    // Leaves gtk_main, so the child's main returns 0, which the parent process counts as success.
    gtk_main_quit();
  } else {
    // For this road, size counts characters of JSON text, not bytes of the list.
    g_arrival.size += n;
    g_arrival.sum += sum_json_numbers(text, n);
  }
  g_free(text);
  char answer[160];
  std::snprintf(answer, sizeof answer, "{\"size\":%zu,\"sum\":%llu,\"peak\":%.0f}", g_arrival.size,
                static_cast<unsigned long long>(g_arrival.sum), kib("VmHWM:") / 1024 - g_arrival.rss_before_mib);
  JSCValue* r = jsc_value_new_string(jsc_value_get_context(value), answer);
  webkit_script_message_reply_return_value(reply, r);
  g_object_unref(r);
  // TRUE tells WebKit this handler answered, so the page's postMessage promise resolves with the
  // answer above.
  return TRUE;
}

void answer(WebKitURISchemeRequest* request, const std::string& body) {
  // The body is duplicated with g_strdup and freed by g_free when the stream is released. Its
  // length stays body.size() because these bodies hold no NUL.
  GInputStream* s = g_memory_input_stream_new_from_data(g_strdup(body.c_str()), static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(s, static_cast<gint64>(body.size()));
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
  soup_message_headers_append(h, "Access-Control-Allow-Headers", "*");
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(s);
}

void on_post(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The CORS preflight gets an empty answer with the headers only.
  if (method != nullptr && std::strcmp(method, "OPTIONS") == 0) return answer(request, "");
  // Only /bytes sums raw byte values; every other path is read as JSON text.
  const bool bytes = std::strcmp(webkit_uri_scheme_request_get_path(request), "/bytes") == 0;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    std::vector<char> buf(1 << 20);
    gssize got;
    std::string& json_carry = g_arrival.carry;
    while ((got = g_input_stream_read(in, buf.data(), buf.size(), nullptr, nullptr)) > 0) {
      g_arrival.size += static_cast<std::size_t>(got);
      if (bytes) {
        for (gssize i = 0; i < got; ++i) g_arrival.sum += static_cast<unsigned char>(buf[i]);
      } else {
        json_carry.append(buf.data(), static_cast<std::size_t>(got));
        // Text up to the last non-digit holds only whole numbers, while trailing digits may go on
        // in the next chunk or slice. For example, carry "1,23" sums "1," and keeps "23". The
        // carry lives in g_arrival, so it survives across slice requests within a round.
        const std::size_t cut = json_carry.find_last_not_of("0123456789");
        if (cut != std::string::npos) {
          g_arrival.sum += sum_json_numbers(json_carry.data(), cut + 1);
          json_carry.erase(0, cut + 1);
        }
      }
    }
    g_object_unref(in);
  }
  char body[160];
  // Pending carry digits are added to this answer without being removed from the carry, so an
  // answer still counts the number that a request ends with.
  const std::uint64_t sum = g_arrival.sum + sum_json_numbers(g_arrival.carry.data(), g_arrival.carry.size());
  std::snprintf(body, sizeof body, "{\"size\":%zu,\"sum\":%llu,\"peak\":%.0f}", g_arrival.size,
                static_cast<unsigned long long>(sum), kib("VmHWM:") / 1024 - g_arrival.rss_before_mib);
  answer(request, body);
}

// The megabyte count and the chosen road name are spliced into the script. Only the road whose
// name equals road_name runs, for three rounds, each preceded by "start". The values are i % 251,
// and the page checks each answer's sum against its own.
std::string page(std::size_t megabytes, const std::string& road_name) {
  return R"JS(<!doctype html><script>
const N = )JS" + std::to_string(megabytes) + R"JS( << 20;
const mh = window.webkit.messageHandlers.roads;
const now = () => performance.now();
const post = (path, body, type) => fetch("bench://localhost/" + path, {method: "POST", headers: {"Content-Type": type}, body}).then((r) => r.json());
const u8 = new Uint8Array(N);
for (let i = 0; i < N; i++) u8[i] = i % 251;
let expectedSum = 0;
for (let i = 0; i < N; i++) expectedSum += u8[i];
const list = Array.from(u8);
async function measure(name, make, send) {
  for (let round = 0; round < 3; round++) {
    await mh.postMessage("start");
    const t0 = now();
    const made = make();
    const t1 = now();
    const got = await send(made);
    const t2 = now();
    const ok = got.sum === expectedSum ? "checked" : "WRONG (" + got.sum + " != " + expectedSum + ")";
    await mh.postMessage('{"report":' + (`${name}: page makes it ${(t1 - t0).toFixed(0)} ms, round trip ${(t2 - t1).toFixed(0)} ms, ${got.size} bytes arrived, UI peak +${got.peak} MiB, ${ok}`));
    await new Promise((r) => setTimeout(r, 300));
  }
}
(async () => {
  const only = ")JS" + road_name + R"JS(";
  const road = (name, make, send) => name === only ? measure(name, make, send) : Promise.resolve();
  await road("JSON text by script message", () => JSON.stringify({bytes: list}), (t) => mh.postMessage(t).then(JSON.parse));
  await road("JSON text by POST", () => JSON.stringify({bytes: list}), (t) => post("json", t, "application/json"));
  await road("JSON text by POST, 4 MiB slices", () => new TextEncoder().encode(JSON.stringify({bytes: list})), async (b) => {
    let last;
    for (let i = 0; i < b.length; i += 4 << 20) last = await post("json", b.subarray(i, i + (4 << 20)), "application/json");
    return last;
  });
  await road("bytes by POST", () => {
    const out = new Uint8Array(list.length);
    for (let i = 0; i < list.length; i++) { const v = list[i]; if (v !== (v & 255)) throw new Error("not a byte"); out[i] = v; }
    return out;
  }, (b) => post("bytes", b, "application/octet-stream"));
  await mh.postMessage("done");
})();
</script>)JS";
}

// The stream points straight into html with no destroy function, so html must outlive the request;
// main keeps it static for that reason.
void on_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* html = static_cast<const std::string*>(data);
  GInputStream* s = g_memory_input_stream_new_from_data(html->data(), static_cast<gssize>(html->size()), nullptr);
  webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(html->size()), "text/html");
  g_object_unref(s);
}

}  // namespace

// These names must match those in the page's road() calls exactly, since a child runs only the
// road equal to its argv[2].
const char* const kRoads[] = {"JSON text by script message", "JSON text by POST", "JSON text by POST, 4 MiB slices",
                               "bytes by POST"};

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  // In parent mode the program runs itself once per road, passing the megabytes and the road name.
  // A spawn failure or a nonzero exit stops everything with 1.
  if (argc <= 2) {  // each road in a fresh process of its own
    std::printf("%zu MiB list of bytes, three rounds per road:\n", megabytes);
    std::fflush(stdout);
    for (const char* road : kRoads) {
      const std::string mb = std::to_string(megabytes);
      gchar* child[] = {argv[0], const_cast<gchar*>(mb.c_str()), const_cast<gchar*>(road), nullptr};
      gint status = 0;
      if (!g_spawn_sync(nullptr, child, nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, nullptr, nullptr,
                        &status, nullptr) || status != 0) {
        std::fprintf(stderr, "bench_roads: the road \"%s\" failed\n", road);
        return 1;
      }
    }
    return 0;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bench_roads: no display\n");
    return 1;
  }
  // Made static so that the pointer given to on_page stays valid for as long as the loop runs.
  static const std::string html = page(megabytes, argv[2]);
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"roads", "bench"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "roads", on_page, const_cast<std::string*>(&html), nullptr);
  webkit_web_context_register_uri_scheme(context, "bench", on_post, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The name must match window.webkit.messageHandlers.roads; registering with reply lets the page
  // await on_message's answer.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "roads", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::roads", G_CALLBACK(on_message), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  // An offscreen window still needs a display, which is why gtk_init_check fails without one
  // (hence xvfb-run).
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "roads://localhost/");
  gtk_main();
  return 0;
}
