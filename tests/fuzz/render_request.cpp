// The render server's answer to whatever a local program sends on its socket: the frame, the
// request record, the token, the argument list and the classifier, up to the render, which a stand-in
// answers from the job. The same bytes are also read as the advert file another process may have
// left in place.
#include <nlohmann/json.hpp>

#include "fuzz/support.hpp"
#include "platform/core/text.hpp"
#include "render_server/advert.hpp"
#include "render_server/protocol.hpp"
#include "render_server/serve.hpp"

using namespace tovik;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

// A render that answers from the job alone: its bytes or the file it names, or its failure.
render_server::Outcome stand_in(const cli::CliJob& job) {
  FUZZ_CHECK(!job.tool_id.empty() && !job.stdout);
  if (job.tool_id == "fail") return {render_server::Outcome::Failed{"the render failed: " + job.query}};
  if (job.output) return {render_server::Outcome::Written{*job.output, job.query.size()}};
  return {render_server::Outcome::Bytes{std::vector<std::uint8_t>(job.query.begin(), job.query.end()), job.tool_id}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  {
    fuzz::Connection connection(input);
    const std::string reply = render_server::answer_request(connection.fd(), kToken, "1.1.0", stand_in);
    // Every reply is one compact JSON object with "ok", in UTF-8, and never the fallback.
    FUZZ_CHECK(reply != render_server::kFallbackReply);
    FUZZ_CHECK(text::is_valid_utf8(reply));
    const auto doc = nlohmann::json::parse(reply, nullptr, false);
    FUZZ_CHECK(doc.is_object() && doc.contains("ok") && doc["ok"].is_boolean());
    FUZZ_CHECK(doc.dump() == reply);
    FUZZ_CHECK(doc["ok"].get<bool>() || (doc.size() == 2 && doc["error"].is_string()));
  }
  // The advert check reads whatever the file holds.
  (void)render_server::advert_is_ours(input, 42, kToken);
  return 0;
}
