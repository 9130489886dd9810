// A small host for the session-bus services, standing in for the desktop start-up in tests: it
// serves the catalogue given as its argument and reports what the services ask of the application.
//   stdout: "focus" for each bring-forward and one JSON line per "poll" read on stdin (every waiting
//           event); the render children write to the same standard output.
//   Renders go through render_server::render_via_child with DRIVER_RENDER_PROGRAM (a stand-in) or
//   else TOVIK_BIN (the real executable) as the program: <program> run <tool url> --output=<path>.
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop_integration/dbus/services.hpp"
#include "desktop_integration/focus.hpp"
#include "render_server/child.hpp"

using namespace tovik;
using namespace tovik::desktop_integration;

namespace {
std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: desktop_dbus_driver <catalogue.json>\n";
    return 64;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream catalogue;
  catalogue << in.rdbuf();
  const std::string catalogue_bytes = catalogue.str();

  App app;
  app.events = std::make_shared<DesktopEvents>();
  TRAY_READY = true;  // the tray has tests of its own
  app.present_main = [] { say("focus"); };
  app.asset = [catalogue_bytes](std::string_view key) -> std::optional<std::string> {
    if (key == "catalog/tools/index.json") return catalogue_bytes;
    return std::nullopt;
  };
  app.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  const char* program = std::getenv("DRIVER_RENDER_PROGRAM");
  if (program == nullptr) program = std::getenv("TOVIK_BIN");
  if (program != nullptr) {
    app.render = [program = std::string(program)](const std::string& url, const std::string& path) {
      std::cout.flush();
      return render_server::render_via_child(url, path, program);
    };
  }

  dbus::serve(app);
  say("serving");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "poll") {
      nlohmann::ordered_json events = nlohmann::ordered_json::array();
      for (const auto& e : app.events->take(10000)) events.push_back(encode(e));
      say(events.dump());
    } else if (line == "quit") {
      break;
    }
  }
  return 0;
}
