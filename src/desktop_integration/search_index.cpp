#include "desktop_integration/search_index.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/core/unicode.hpp"

namespace tovik::desktop_integration::dbus {
namespace {

constexpr std::string_view kCatalogueKey = "catalog/tools/index.json";

std::string string_member(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string joined_tags(const nlohmann::json& entry) {
  std::string out;
  const auto it = entry.find("tags");
  if (it == entry.end() || !it->is_array()) return out;
  bool first = true;
  for (const auto& tag : *it) {
    if (!tag.is_string()) continue;
    if (!first) out.push_back(' ');
    out += tag.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

Index Index::load(const App& app) { return parse(app.asset ? app.asset(kCatalogueKey) : std::nullopt); }

Index Index::parse(const std::optional<std::string>& catalogue) {
  Index index;
  if (!catalogue) return index;
  const nlohmann::json doc = nlohmann::json::parse(*catalogue, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return index;
  const auto tools = doc.find("tools");
  if (tools == doc.end() || !tools->is_array()) return index;
  auto rows = std::make_shared<std::vector<ToolRow>>();
  for (const auto& entry : *tools) {
    if (!entry.is_object()) continue;
    if (const auto listed = entry.find("listed"); listed != entry.end() && listed->is_boolean() && !listed->get<bool>()) {
      continue;
    }
    std::string id = string_member(entry, "id");
    if (id.empty()) continue;
    ToolRow row;
    row.name = string_member(entry, "name");
    row.description = string_member(entry, "description");
    row.search_fields = {{unicode::to_lower(row.name), 3},
                         {unicode::to_lower(joined_tags(entry)), 2},
                         {unicode::to_lower(id), 2},
                         {unicode::to_lower(row.description), 1}};
    row.id = std::move(id);
    rows->push_back(std::move(row));
  }
  index.rows_ = std::move(rows);
  return index;
}

std::vector<const ToolRow*> Index::matches(const std::vector<std::string>& terms) const {
  std::vector<std::string> lowered;
  lowered.reserve(terms.size());
  for (const auto& term : terms) {
    if (std::string l = unicode::to_lower(term); !l.empty()) lowered.push_back(std::move(l));
  }
  if (lowered.empty()) return {};

  std::vector<std::pair<std::uint64_t, const ToolRow*>> hits;
  for (const auto& row : *rows_) {
    std::uint64_t score = 0;
    bool all = true;
    for (const auto& term : lowered) {
      std::uint32_t hit = 0;
      for (const auto& [text, weight] : row.search_fields) {
        if (contains(text, term)) hit += weight;
      }
      if (hit == 0) {
        all = false;
        break;
      }
      score += hit;
    }
    if (all) hits.emplace_back(score, &row);
  }
  const auto better = [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->id < b.second->id;  // std::string compares bytes as unsigned char
  };
  const std::size_t n = std::min(hits.size(), kMaxResults);
  // Stable, so equal scores with equal ids keep catalogue order.
  std::stable_sort(hits.begin(), hits.end(), better);
  std::vector<const ToolRow*> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(hits[i].second);
  return out;
}

}  // namespace tovik::desktop_integration::dbus
