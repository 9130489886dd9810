// An update endpoint's answer: the manifest (nothing vouches for it; only the download is signed)
// and the version it offers, ordered against ours.
#include "fuzz/support.hpp"
#include "platform/webview/update_manifest.hpp"

using namespace tovik;
using namespace tovik::webview::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  if (auto update = read_manifest(body, "linux-x86_64", "1.1.0")) {
    FUZZ_CHECK(update->current_version == "1.1.0");
    const int order = compare_versions(update->version, "1.1.0");
    FUZZ_CHECK(order >= -1 && order <= 1 && order == -compare_versions("1.1.0", update->version));
    FUZZ_CHECK(compare_versions(update->version, update->version) == 0);
  }
  // Any two texts are ordered, the same way round either way.
  const std::size_t half = size / 2;
  const std::string a(body.substr(0, half)), b(body.substr(half));
  FUZZ_CHECK(compare_versions(a, b) == -compare_versions(b, a));
  return 0;
}
