// Service records other devices on the network announce, as the browser hands them over, read into
// the peer table; then the page's poll of it, written as JSON.
#include "fuzz/support.hpp"
#include "nearby/commands.hpp"
#include "nearby/nearby.hpp"
#include "platform/core/text.hpp"

using namespace tovik;
using namespace tovik::nearby;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Nearby nearby([]() -> Result<std::shared_ptr<mdns::Daemon>> { return err("no daemon here"); },
                []() -> Result<std::uint16_t> { return err("no transport here"); });
  fuzz::Reader in(data, size);
  std::vector<std::string> names;
  for (int record = 0; record < 16 && !in.empty(); ++record) {
    const std::uint8_t kind = in.byte();
    if (kind % 8 == 7 && !names.empty()) {
      absorb_removed(nearby, names[kind % names.size()]);
      continue;
    }
    mdns::Resolved r;
    r.fullname = in.piece(512);
    r.port = in.u16();
    for (int n = in.byte() % 3; n > 0; --n) {
      net::IpAddr a;
      for (int i = 0; i < 4; ++i) a.bytes[i] = in.byte();
      r.addresses.push_back(a);
    }
    for (int n = in.byte() % 8; n > 0; --n) {
      std::string key = in.piece(64);
      if (in.byte() & 1) {
        r.txt.emplace_back(std::move(key), in.piece(300));
      } else {
        r.txt.emplace_back(std::move(key), std::nullopt);
      }
    }
    names.push_back(r.fullname);
    absorb_resolved(nearby, r);
  }
  auto poll = nearby_poll_command(wire::Call{"nearby_poll", wire::json::object(), {}}, nearby);
  FUZZ_CHECK(poll);
  // Written strictly: whatever a device announced, the answer is UTF-8.
  FUZZ_CHECK(text::is_valid_utf8(poll->dump()));
  for (const auto& peer : (*poll)["peers"]) {
    const auto& id = peer["id"].get_ref<const std::string&>();
    if (auto target = resolve_transport(nearby, id)) FUZZ_CHECK(target->second != 0);
    FUZZ_CHECK(!peer["name"].get_ref<const std::string&>().empty());
  }
  return 0;
}
