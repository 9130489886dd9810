// A nearby device for the namespace tests: the program's nearby and transport command adapters,
// driven by JSON lines on standard input ({"id","cmd","args"}) and answering JSON lines on standard
// output ({"id","ok"} or {"id","err"}). Each call runs on its own thread, as the router runs tasks.
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "native_transport/commands.hpp"
#include "nearby/commands.hpp"

using namespace tovik;

namespace {

using Adapter = std::function<Result<wire::ordered_json>(const wire::Call&)>;

std::map<std::string, Adapter> table() {
  auto& n = nearby::state();
  namespace nt = native_transport;
  return {
      {"nearby_set_visible", [&n](const wire::Call& c) { return nearby::nearby_set_visible_command(c, n); }},
      {"nearby_hide", [&n](const wire::Call& c) { return nearby::nearby_hide_command(c, n); }},
      {"nearby_browse", [&n](const wire::Call& c) { return nearby::nearby_browse_command(c, n); }},
      {"nearby_poll", [&n](const wire::Call& c) { return nearby::nearby_poll_command(c, n); }},
      {"nearby_exchange_invite", [&n](const wire::Call& c) { return nearby::nearby_exchange_invite_command(c, n); }},
      {"nearby_send_reply", [&n](const wire::Call& c) { return nearby::nearby_send_reply_command(c, n); }},
      {"nearby_decline", [&n](const wire::Call& c) { return nearby::nearby_decline_command(c, n); }},
      {"native_connect", [&n](const wire::Call& c) { return nt::native_connect_command(c, nearby::transport_lookup(n)); }},
      {"native_poll_inbound", nt::native_poll_inbound_command},
      {"native_adopt", nt::native_adopt_command},
      {"native_plate", nt::native_plate_command},
      {"native_send", nt::native_send_command},
      {"native_recv", nt::native_recv_command},
      {"native_close", nt::native_close_command},
      // Not a page command: the ports this device listens on, for the test's own checks.
      {"debug_ports",
       [&n](const wire::Call&) -> Result<wire::ordered_json> {
         wire::ordered_json o = wire::ordered_json::object();
         auto s = n.nearby_state.lock();
         o["invite"] = (*s)->listener_port ? wire::ordered_json(*(*s)->listener_port) : wire::ordered_json(nullptr);
         o["transport"] = *native_transport::ensure_transport_listener();
         o["instance"] = (*s)->own_instance ? wire::ordered_json(*(*s)->own_instance) : wire::ordered_json(nullptr);
         return o;
       }},
  };
}

}  // namespace

int main() {
  static const auto adapters = table();
  static std::mutex out;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = wire::json::parse(line, nullptr, false);
    if (request.is_discarded()) continue;
    std::thread([request] {
      wire::ordered_json answer = wire::ordered_json::object();
      answer["id"] = request.value("id", 0);
      auto it = adapters.find(request.value("cmd", std::string()));
      if (it == adapters.end()) {
        answer["err"] = wire::command_not_found(request.value("cmd", std::string()));
      } else {
        auto r = it->second(wire::Call{request["cmd"], request.value("args", wire::json::object()), {}, 0});
        if (r) answer["ok"] = *r;
        else answer["err"] = r.error();
      }
      std::lock_guard l(out);
      std::cout << answer.dump() << std::endl;
    }).detach();
  }
  return 0;
}
