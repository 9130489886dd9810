// The desktop search done plainly: every term searched in every text of every row, the weights of the
// texts that hold it added, rows missing a term dropped, then a full stable sort (score, then id
// bytes; catalogue order kept for equal ids) and the first few kept. The reference the index must
// rank exactly as, in the fuzz target and in the benchmark alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "desktop_integration/search_index.hpp"
#include "platform/core/unicode.hpp"

namespace tovik::reference {

// Row positions, best first.
inline std::vector<std::size_t> plain_search(const std::vector<desktop_integration::dbus::ToolRow>& rows,
                                             const std::vector<std::string>& terms) {
  std::vector<std::string> lowered;
  for (const auto& t : terms) {
    if (std::string l = unicode::to_lower(t); !l.empty()) lowered.push_back(std::move(l));
  }
  if (lowered.empty()) return {};
  std::vector<std::pair<std::uint64_t, std::size_t>> hits;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::uint64_t score = 0;
    bool all = true;
    for (const auto& term : lowered) {
      std::uint64_t hit = 0;
      for (const auto& [text, weight] : rows[r].search_fields) {
        if (::memmem(text.data(), text.size(), term.data(), term.size()) != nullptr) hit += weight;
      }
      if (hit == 0) {
        all = false;
        break;
      }
      score += hit;
    }
    if (all) hits.emplace_back(score, r);
  }
  std::stable_sort(hits.begin(), hits.end(), [&rows](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return rows[a.second].id < rows[b.second].id;
  });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < hits.size() && i < desktop_integration::dbus::Index::kMaxResults; ++i) {
    out.push_back(hits[i].second);
  }
  return out;
}

}  // namespace tovik::reference
