// Launch arguments as a start brings them, and as a later start hands them over with its working
// directory: the pieces of the input between NUL bytes (for the hand-over the first piece is the
// directory and the next the program's name), queued as desktop events and polled by the page as
// JSON text.
#include <nlohmann/json.hpp>

#include "desktop_integration/events.hpp"
#include "desktop_integration/launch_arguments.hpp"
#include "desktop_shell/handover.hpp"
#include "fuzz/support.hpp"
#include "platform/core/text.hpp"

using namespace tovik;
using namespace tovik::desktop_integration;

namespace {

void queue_and_poll(const std::vector<std::string>& args) {
  DesktopEvents events;
  events.push(kNavigate, "#/lab");
  queue_launch_arguments(events, args);
  std::size_t links = 0;
  for (const auto& a : args) links += a.starts_with("tovik://") ? 1 : 0;
  // Every event reaches the page, as valid JSON text, whatever the arguments' bytes.
  std::size_t polled = 0, seen_links = 0;
  for (;;) {
    const std::string text = events.take_json();
    FUZZ_CHECK(text::is_valid_utf8(text));
    const auto list = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(list.is_array());
    if (list.empty()) break;
    for (const auto& event : list) {
      FUZZ_CHECK(event.is_object() && event["kind"].is_string() && event["value"].is_string());
      if (event["kind"] == "deepLink") {
        ++seen_links;
        FUZZ_CHECK(event["value"].get<std::string>().starts_with("tovik://"));
      }
    }
    polled += list.size();
  }
  // Beyond 256 waiting events the oldest are dropped by design.
  if (args.size() < DesktopEvents::kMaxWaiting - 1) FUZZ_CHECK(polled >= 1 + links && seen_links == links);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split(fuzz::as_text(data, size), '\0');
  queue_and_poll(pieces);
  // The same pieces as a later start's hand-over: its directory, then its whole argument list.
  const std::vector<std::string> argv(pieces.begin() + 1, pieces.end());
  const auto handed = desktop_shell::handover_arguments(argv, pieces.front());
  FUZZ_CHECK(handed.size() == (argv.empty() ? 0 : argv.size() - 1));
  queue_and_poll(handed);
  return 0;
}
