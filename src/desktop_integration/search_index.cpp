/*
 * Builds a tool search index from the catalogue JSON and answers term queries with the
 * best-scoring rows. parse keeps the listed tools that have an id, and for each keeps four
 * lower-cased weighted search texts plus a Signature of their bytes and hashed byte pairs. matches
 * makes the same signature for each term, passes over rows whose signature lacks any needed bit,
 * then scores the rest by substring search per field. Rows and signatures are parallel vectors,
 * filled together so that index r names the same tool in both.
 */
#include "desktop_integration/search_index.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/core/unicode.hpp"

namespace tovik::desktop_integration::dbus {
namespace {

constexpr std::string_view kCatalogueKey = "catalog/tools/index.json";

// An absent or non-string member gives an empty string, so an entry whose id is not a string is
// dropped by parse.
std::string string_member(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Non-string tags are skipped and the rest joined by single spaces: ["pdf", 3, "merge"] gives "pdf
// merge".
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

unsigned pair_hash(unsigned char a, unsigned char b) {
  // The two bytes form a 16-bit key; the 32-bit product's top 9 bits give a value 0..511, spread
  // by add_text over words 4..11.
  return ((static_cast<std::uint32_t>(a) << 8 | b) * 0x9E3779B1u) >> 23;  // 9 bits
}

bool contains(const std::string& haystack, const std::string& needle) {
  // The texts are short: a first-byte scan beats memmem's set-up here.
  return std::string_view(haystack).find(needle) != std::string_view::npos;
}

}  // namespace

void Index::add_text(Signature& sig, std::size_t field, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    // Byte a sets bit a & 63 of word a >> 6 among words 0..3: 'a' (97) sets bit 33 of word 1.
    sig.bits[a >> 6] |= std::uint64_t{1} << (a & 63);
    // Pairs inside one text only: a term never hits across two texts.
    if (i + 1 < text.size()) {
      const unsigned h = pair_hash(a, static_cast<unsigned char>(text[i + 1]));
      sig.bits[4 + (h >> 6)] |= std::uint64_t{1} << (h & 63);
      // The per-text word folds the 512 pair bits into 64 by h & 63, a coarser filter than the
      // pair words.
      sig.field_pairs[field] |= std::uint64_t{1} << (h & 63);
    }
  }
}

// An app with no asset function gives an empty index.
Index Index::load(const App& app) { return parse(app.asset ? app.asset(kCatalogueKey) : std::nullopt); }

Index Index::parse(const std::optional<std::string>& catalogue) {
  Index index;
  if (!catalogue) return index;
  // Without exceptions, bad JSON gives a discarded value, which is not an object, so the index
  // stays empty.
  const nlohmann::json doc = nlohmann::json::parse(*catalogue, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return index;
  const auto tools = doc.find("tools");
  if (tools == doc.end() || !tools->is_array()) return index;
  auto data = std::make_shared<Data>();
  for (const auto& entry : *tools) {
    if (!entry.is_object()) continue;
    // Only an explicit false hides a tool; a missing or non-boolean "listed" keeps it.
    if (const auto listed = entry.find("listed"); listed != entry.end() && listed->is_boolean() && !listed->get<bool>()) {
      continue;
    }
    std::string id = string_member(entry, "id");
    if (id.empty()) continue;
    ToolRow row;
    row.name = string_member(entry, "name");
    row.description = string_member(entry, "description");
    // Each field's position is its index into field_pairs, which has exactly four words.
    row.search_fields = {{unicode::to_lower(row.name), 3},
                         {unicode::to_lower(joined_tags(entry)), 2},
                         {unicode::to_lower(id), 2},
                         {unicode::to_lower(row.description), 1}};
    row.id = std::move(id);
    Signature sig;
    for (std::size_t f = 0; f < row.search_fields.size(); ++f) add_text(sig, f, row.search_fields[f].first);
    data->rows.push_back(std::move(row));
    data->signatures.push_back(sig);
  }
  index.data_ = std::move(data);
  return index;
}

std::vector<const ToolRow*> Index::matches(const std::vector<std::string>& terms) const {
  struct Term {
    std::string text;
    std::vector<std::pair<std::size_t, std::uint64_t>> need;  // the signature words it needs set
    std::uint64_t folded_pairs = 0;
  };
  std::vector<Term> lowered;
  lowered.reserve(terms.size());
  for (const auto& term : terms) {
    if (std::string l = unicode::to_lower(term); !l.empty()) {
      Signature sig;
      add_text(sig, 0, l);
      // A one-byte term has no pairs: folded_pairs stays 0 and only its byte word is needed, so
      // substring search alone decides.
      Term t{std::move(l), {}, sig.field_pairs[0]};
      for (std::size_t i = 0; i < sig.bits.size(); ++i) {
        if (sig.bits[i] != 0) t.need.emplace_back(i, sig.bits[i]);
      }
      lowered.push_back(std::move(t));
    }
  }
  if (lowered.empty()) return {};

  const auto possible = [&lowered](const Signature& have) {
    for (const auto& term : lowered) {
      for (const auto& [i, bits] : term.need) {
        if ((have.bits[i] & bits) != bits) return false;
      }
    }
    return true;
  };

  struct Hit {
    std::uint64_t score;
    std::size_t at;  // catalogue position: the last tie-break, as a stable sort would keep it
  };
  std::vector<Hit> hits;
  const auto& rows = data_->rows;
  const auto& signatures = data_->signatures;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Hash collisions can let a row through, but a row that holds the term is never rejected;
    // contains confirms.
    if (!possible(signatures[r])) continue;
    std::uint64_t score = 0;
    bool all = true;
    for (const auto& term : lowered) {
      std::uint32_t hit = 0;
      for (std::size_t f = 0; f < rows[r].search_fields.size(); ++f) {
        if ((signatures[r].field_pairs[f] & term.folded_pairs) != term.folded_pairs) continue;
        const auto& [text, weight] = rows[r].search_fields[f];
        // A term found in the name and the description scores 3 + 1 = 4; a row's score sums its
        // terms.
        if (contains(text, term.text)) hit += weight;
      }
      if (hit == 0) {
        all = false;
        break;
      }
      score += hit;
    }
    if (all) hits.push_back({score, r});
  }
  // Highest score first; equal scores by id bytes (std::string compares as unsigned char), then
  // catalogue order. A total order, so only the best few need sorting.
  const auto better = [&rows](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (const int c = rows[a.at].id.compare(rows[b.at].id); c != 0) return c < 0;
    return a.at < b.at;
  };
  // With fewer hits than kMaxResults, every hit is sorted.
  const std::size_t n = std::min(hits.size(), kMaxResults);
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(), better);
  std::vector<const ToolRow*> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(&rows[hits[i].at]);
  return out;
}

}  // namespace tovik::desktop_integration::dbus
