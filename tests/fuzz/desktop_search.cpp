// The desktop shells' search terms (any process on the session bus may send them) against a tool
// catalogue, both from the input: catalogue rows, an empty piece, then the terms, all between NUL
// bytes; a row is "id\x1fname\x1fdescription\x1ftag\x1ftag…". The index must rank exactly as a
// plain scan of every row would.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "desktop_integration/search_index.hpp"
#include "fuzz/support.hpp"
#include "platform/core/unicode.hpp"

using namespace tovik;
using namespace tovik::desktop_integration::dbus;

namespace {

// Score of each row by the search rule, without the index's shortcuts: every term must hit a field.
std::vector<std::size_t> plain_scan(const Index& index, const std::vector<std::string>& terms) {
  std::vector<std::string> lowered;
  for (const auto& t : terms)
    if (auto l = unicode::to_lower(t); !l.empty()) lowered.push_back(std::move(l));
  if (lowered.empty()) return {};
  const auto& rows = index.rows();
  std::vector<std::pair<std::uint64_t, std::size_t>> hits;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::uint64_t score = 0;
    bool all = true;
    for (const auto& term : lowered) {
      std::uint64_t hit = 0;
      for (const auto& [text, weight] : rows[r].search_fields)
        if (text.find(term) != std::string::npos) hit += weight;
      if (hit == 0) all = false;
      score += hit;
    }
    if (all) hits.emplace_back(score, r);
  }
  std::stable_sort(hits.begin(), hits.end(), [&rows](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return rows[a.second].id < rows[b.second].id;
  });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < hits.size() && i < Index::kMaxResults; ++i) out.push_back(hits[i].second);
  return out;
}

}  // namespace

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
  const auto expected = plain_scan(index, terms);
  FUZZ_CHECK(found.size() == expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) FUZZ_CHECK(found[i] == &index.rows()[expected[i]]);
  return 0;
}
