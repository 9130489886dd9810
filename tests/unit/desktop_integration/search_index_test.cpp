/*
 * Checks the tool search index. Index::parse reads the tools array of a catalogue document into
 * rows. matches lower-cases each term, keeps rows where every term is a substring of one of their
 * search texts, sums the text weights, and returns at most eight rows ordered by score, then id
 * bytes. An unreadable document gives an empty index, and lower-casing ignores the process locale.
 * A brute-force reading of the same rule checks the index on random catalogues.
 */
#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <clocale>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "desktop_integration/search_index.hpp"
#include "platform/core/unicode.hpp"

using namespace tovik::desktop_integration;
using tovik::desktop_integration::dbus::Index;

namespace {

// Rows are dropped for a boolean false listed, a missing, empty or numeric id, and an entry that
// is not an object; a listed of "false" or 0 keeps the row. A name of another type becomes empty,
// a non-string tag is skipped, and tags given as one string are not searched.
const char* kCatalogue = R"({"version": 3, "tools": [
  {"id": "qr-code", "name": "QR code", "description": "Make a QR code.", "tags": [], "listed": true},
  {"id": "calendar", "name": "Calendar", "tags": ["print", "qr"]},
  {"id": "hidden", "name": "QR hidden", "listed": false},
  {"id": "string-false", "name": "QR string", "listed": "false"},
  {"id": "zero", "name": "QR zero", "listed": 0},
  {"name": "QR no id"},
  {"id": "", "name": "QR empty id"},
  {"id": 5, "name": "QR numeric id"},
  {"id": "numeric-name", "name": 7, "description": "qr described"},
  {"id": "tags", "name": "Tagged", "tags": ["a", 5, "b"]},
  {"id": "single-tag", "name": "One", "tags": "solo"},
  {"id": "sigma-final", "name": "ος"},
  {"id": "sigma-inner", "name": "σοφία"},
  {"id": "dotted", "name": "İstanbul"},
  {"id": "plain", "name": "this"},
  {"id": "accent", "name": "café"},
  "not an object"
]})";

std::vector<std::string> ids(const Index& index, const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto* row : index.matches(terms)) out.push_back(row->id);
  return out;
}

}  // namespace

TEST(SearchIndex, AnswersTheCatalogueTable) {
  const Index index = Index::parse(std::string(kCatalogue));
  using V = std::vector<std::string>;
  struct Case {
    V terms, expected;
  };
  // For qr, qr-code hits in most texts and comes first; string-false and zero tie on the name
  // weight of 3 and order by id; calendar hits only a tag (2) and numeric-name only its
  // description (1). Every term must hit, so qr with print leaves calendar; empty terms are
  // dropped and leave nothing.
  const std::vector<Case> cases = {
      {{"QR"}, {"qr-code", "string-false", "zero", "calendar", "numeric-name"}},
      {{"qr"}, {"qr-code", "string-false", "zero", "calendar", "numeric-name"}},
      {{"qr", "print"}, {"calendar"}},
      {{}, {}},
      {{"", ""}, {}},
      {{"qr code"}, {"qr-code"}},
      {{"qr", "code"}, {"qr-code"}},
      {{"a b"}, {"tags"}},
      {{"solo"}, {}},
      {{"ΟΣ"}, {"sigma-final"}},
      {{"Σ"}, {"sigma-inner"}},
      {{"İS"}, {"dotted"}},
      {{"is"}, {"plain"}},
      {{"CAFÉ"}, {"accent"}},
      {{"nothing-hits"}, {}},
  };
  // Terms are lower-cased like the texts: ΟΣ ends in final ς as ος does, while a lone Σ lowers to
  // σ and hits only σοφία. İ lowers with a combining dot, so İS hits İstanbul and is hits only
  // this. A space inside a term must appear in a text, and a b hits the tags row, whose tags a and
  // b are searched with a space between.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& t : c.terms) label += "[" + t + "]";
    EXPECT_EQ(ids(index, c.terms), c.expected) << label;
  }
  // Rows keep the catalogue's texts for display; a name of the wrong type is empty.
  const auto* numeric = index.matches({"described"}).at(0);
  EXPECT_EQ(numeric->name, "");
  EXPECT_EQ(numeric->description, "qr described");
}

TEST(SearchIndex, ScoresByWeightsAndOrdersTiesByIdBytes) {
  const Index index = Index::parse(std::string(R"({"tools": [
    {"id": "b-tool", "name": "x"}, {"id": "a-tool", "name": "x"}, {"id": "Z-tool", "name": "x"},
    {"id": "qr-code", "name": "x"}, {"id": "qr", "name": "x"},
    {"id": "heavy", "name": "x", "tags": ["x"], "description": "x"}]})"));
  // heavy scores 3+2+1 = 6; the rest 3 each (their ids do not contain "x"), ordered by id bytes:
  // capitals first, a prefix before the longer id.
  EXPECT_EQ(ids(index, {"x"}), (std::vector<std::string>{"heavy", "Z-tool", "a-tool", "b-tool", "qr", "qr-code"}));
  // A repeated term doubles every score and changes no order.
  EXPECT_EQ(ids(index, {"x", "x"}), ids(index, {"x"}));
}

// Twelve rows score 3 on the name and z-best 4 with its description, so z-best leads. The rest tie
// and order by id, so t10 to t16 fill the eight and t17 to t21 are cut. The upper-case term shows
// that matching ignores case.
TEST(SearchIndex, CutsToTheEightBest) {
  std::string doc = R"({"tools": [)";
  for (int i = 0; i < 12; ++i) doc += std::string(i ? "," : "") + R"({"id": "t)" + std::to_string(10 + i) + R"(", "name": "all"})";
  doc += R"(,{"id": "z-best", "name": "all", "description": "all"}]})";
  const auto got = ids(Index::parse(doc), {"ALL"});
  EXPECT_EQ(got, (std::vector<std::string>{"z-best", "t10", "t11", "t12", "t13", "t14", "t15", "t16"}));
}

TEST(SearchIndex, UnreadableCataloguesGiveAnEmptyIndex) {
  // Not JSON, tools that is not an array, a top-level array, text after the document, and an empty
  // string all give no rows.
  for (const char* doc : {"not json", R"({"tools": {}})", R"([1])", R"({"tools": []} trailing)", ""}) {
    const Index index = Index::parse(std::string(doc));
    EXPECT_TRUE(index.rows().empty()) << doc;
    EXPECT_TRUE(index.matches({"a"}).empty());
  }
  EXPECT_TRUE(Index::parse(std::nullopt).rows().empty());
  tovik::desktop_integration::App app;
  // load reads the catalogue from the asset at catalog/tools/index.json; a tool with only an id
  // still makes a row.
  app.asset = [](std::string_view key) -> std::optional<std::string> {
    if (key == "catalog/tools/index.json") return std::string(R"({"tools": [{"id": "only"}]})");
    return std::nullopt;
  };
  EXPECT_EQ(Index::load(app).rows().size(), 1u);
}

TEST(SearchIndex, ATurkishLocaleChangesNothing) {
  const Index index = Index::parse(std::string(kCatalogue));
  const auto before_is = ids(index, {"İS"});
  const auto before_i = ids(index, {"IS"});
  UErrorCode status = U_ZERO_ERROR;
  const std::string old_default = uloc_getDefault();
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
  std::setlocale(LC_ALL, "");
  uloc_setDefault("tr_TR", &status);
  const Index turkish = Index::parse(std::string(kCatalogue));
  EXPECT_EQ(ids(turkish, {"İS"}), before_is);
  EXPECT_EQ(ids(turkish, {"IS"}), before_i);
  EXPECT_EQ(ids(turkish, {"IS"}), std::vector<std::string>{"plain"});
  uloc_setDefault(old_default.c_str(), &status);
  std::setlocale(LC_ALL, "C");
}

// The index passes over rows by their byte and pair sets before any substring search; on random
// catalogues and terms it must answer exactly what the plain rule (every term hits one of the four
// texts, weights summed, score then id bytes then catalogue order, 8 at most) answers.
TEST(SearchIndex, AgreesWithThePlainRuleOnRandomCatalogues) {
  // Pieces mix case pairs with letters that have special case rules (σ, Σ, İ, ß), and the fixed
  // seed makes every run draw the same catalogues and terms.
  const std::vector<std::string> pieces = {"a", "b", "ab", "qr", "Q", "R", "-", " ", "é", "É", "σ", "Σ", "İ", "i", "ß"};
  std::mt19937 rng(5);
  // Joins between 0 and max_pieces - 1 random pieces, so empty texts occur.
  auto text = [&](int max_pieces) {
    std::string s;
    for (int n = static_cast<int>(rng() % max_pieces); n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    nlohmann::json tools = nlohmann::json::array();
    for (int i = 0; i < 60; ++i) {
      // Ids end in i % 7, so equal ids can occur and the last tie rule, catalogue order, is
      // exercised.
      tools.push_back({{"id", text(3) + std::to_string(i % 7)},
                       {"name", text(4)},
                       {"description", text(6)},
                       {"tags", {text(2), text(2)}}});
    }
    const std::string doc = nlohmann::json{{"tools", tools}}.dump();
    const Index index = Index::parse(doc);
    ASSERT_EQ(index.rows().size(), 60u);
    for (int q = 0; q < 30; ++q) {
      std::vector<std::string> terms;
      for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) terms.push_back(text(3));
      // The plain rule, straight from the rows' lower-cased texts.
      std::vector<std::string> lowered;
      for (const auto& t : terms) {
        // Terms that lower to nothing are dropped, and with none left no row matches.
        if (auto l = tovik::unicode::to_lower(t); !l.empty()) lowered.push_back(l);
      }
      std::vector<std::pair<std::uint64_t, std::size_t>> hits;
      for (std::size_t r = 0; r < index.rows().size() && !lowered.empty(); ++r) {
        std::uint64_t score = 0;
        bool all = true;
        for (const auto& t : lowered) {
          std::uint32_t hit = 0;
          for (const auto& [field, weight] : index.rows()[r].search_fields) {
            if (field.find(t) != std::string::npos) hit += weight;
          }
          all = all && hit > 0;
          score += hit;
        }
        if (all) hits.emplace_back(score, r);
      }
      // stable_sort keeps catalogue order for rows equal in both score and id.
      std::stable_sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return index.rows()[a.second].id < index.rows()[b.second].id;
      });
      std::vector<const tovik::desktop_integration::dbus::ToolRow*> expected;
      for (std::size_t i = 0; i < hits.size() && i < 8; ++i) expected.push_back(&index.rows()[hits[i].second]);
      // Pointers are compared, so matches must return addresses into rows(), in this order and at
      // most eight of them.
      EXPECT_EQ(index.matches(terms), expected) << doc << " terms[0]=" << terms[0];
    }
  }
}
