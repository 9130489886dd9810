/*
 * Parses an update manifest into an Update and orders version strings. read_manifest uses the
 * entry under "platforms" for the given platform key when that object is present, and the top
 * level otherwise; it requires a string url and signature there, while pub_date and notes are
 * optional. compare_versions splits each version into numeric parts and a pre-release tag before
 * comparing.
 */
#include "platform/webview/update_manifest.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::webview::updater {

Result<Update> read_manifest(std::string_view body, const std::string& platform, const std::string& current_version) {
  using json = nlohmann::json;
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so falls
  // into the malformed error below.
  const json m = json::parse(body, nullptr, false);
  const std::string malformed = "updater: the update manifest is malformed";
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) return err(malformed);
  Update u;
  u.version = m["version"].get<std::string>();
  u.current_version = current_version;
  if (m.contains("pub_date") && m["pub_date"].is_string()) u.date = m["pub_date"].get<std::string>();
  if (m.contains("notes") && m["notes"].is_string()) u.notes = m["notes"].get<std::string>();
  const json* entry = &m;
  // A "platforms" value that is present but not an object is ignored, and the top level is used.
  if (auto p = m.find("platforms"); p != m.end() && p->is_object()) {
    auto e = p->find(platform);
    if (e == p->end() || !e->is_object()) return err("updater: the manifest has no build for " + platform);
    entry = &*e;
  }
  if (!entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
      !(*entry)["signature"].is_string()) {
    return err(malformed);
  }
  u.url = (*entry)["url"].get<std::string>();
  u.signature = (*entry)["signature"].get<std::string>();
  return u;
}

int compare_versions(const std::string& a, const std::string& b) {
  // Drops a leading 'v' and any '+' build suffix, then splits off the pre-release after the first
  // '-'. E.g. "v1.2-rc1+7" gives numbers [1, 2, 0] and tag "rc1". Non-numeric parts read as 0
  // through strtoull, and fewer than three parts are padded with zeros.
  auto split = [](const std::string& v) {
    std::string s = v.rfind('v', 0) == 0 ? v.substr(1) : v;
    auto plus = s.find('+');
    if (plus != std::string::npos) s.resize(plus);
    std::string pre;
    auto dash = s.find('-');
    if (dash != std::string::npos) {
      pre = s.substr(dash + 1);
      s.resize(dash);
    }
    std::vector<unsigned long long> nums;
    std::size_t start = 0;
    while (start <= s.size()) {
      auto dot = s.find('.', start);
      std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      nums.push_back(std::strtoull(part.c_str(), nullptr, 10));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    while (nums.size() < 3) nums.push_back(0);
    return std::make_pair(nums, pre);
  };
  auto [na, pa] = split(a);
  auto [nb, pb] = split(b);
  // Numeric comparison part by part, so "1.10.0" comes after "1.2.0".
  for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    unsigned long long x = i < na.size() ? na[i] : 0, y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers, a missing tag ranks above any tag ("1.0.0" > "1.0.0-rc1"), and two tags
  // compare as plain strings.
  if (pa == pb) return 0;
  if (pa.empty()) return 1;
  if (pb.empty()) return -1;
  return pa < pb ? -1 : 1;
}

}  // namespace tovik::webview::updater
