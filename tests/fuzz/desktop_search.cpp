// The desktop shells' search terms (any process on the session bus may send them) against a tool
// catalogue, both from the input: catalogue rows, an empty piece, then the terms, all between NUL
// bytes; a row is "id\x1fname\x1fdescription\x1ftag\x1ftag…". The index must rank exactly as a
// plain scan of every row would.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "desktop_integration/search_index.hpp"
#include "fuzz/support.hpp"
#include "support/plain_search.hpp"

using namespace tovik;
using namespace tovik::desktop_integration::dbus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split(fuzz::as_text(data, size), '\0');
  nlohmann::json tools = nlohmann::json::array();
  std::size_t at = 0;
  for (; at < pieces.size() && !pieces[at].empty(); ++at) {
    const auto fields = fuzz::split(pieces[at], '\x1f');
    nlohmann::json tool = {{"id", fields[0]}};
    if (fields.size() > 1) tool["name"] = fields[1];
    if (fields.size() > 2) tool["description"] = fields[2];
    tool["tags"] = nlohmann::json::array();
    for (std::size_t i = 3; i < fields.size(); ++i) tool["tags"].push_back(fields[i]);
    tools.push_back(std::move(tool));
  }
  // Catalogue texts are JSON, so UTF-8; the terms arrive as they are.
  const std::string catalogue =
      nlohmann::json{{"tools", tools}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const Index index = Index::parse(catalogue);
  const std::vector<std::string> terms(pieces.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1, pieces.size())),
                                       pieces.end());
  const auto found = index.matches(terms);
  const auto expected = reference::plain_search(index.rows(), terms);
  FUZZ_CHECK(found.size() == expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) FUZZ_CHECK(found[i] == &index.rows()[expected[i]]);
  return 0;
}
