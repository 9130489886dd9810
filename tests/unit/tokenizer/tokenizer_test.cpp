// The tokenizer against golden ids that the npm package `tokenizers` produced for the fixture
// tokenizers (tests/fixtures/reword), and its load failures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/tokenizer.hpp"

namespace {

using tovik::tokenizer::Tokenizer;
using json = nlohmann::json;

const std::string kFixtures = std::string(TOVIK_SOURCE_DIR) + "/tests/fixtures/reword/";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Tokenizer load(const std::string& name) {
  auto t = Tokenizer::from_file(kFixtures + name);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return std::move(t).value();
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, EncodeAndDecodeMatchTheReferenceImplementation) {
  const Tokenizer tok = load(GetParam());
  const json golden = json::parse(read(kFixtures + "tokenizer_golden.json"));
  for (const auto& row : golden.at(GetParam())) {
    const auto text = row.at("text").get<std::string>();
    SCOPED_TRACE(text);
    auto ids = tok.encode(text, false);
    ASSERT_TRUE(ids.ok()) << ids.error();
    EXPECT_EQ(*ids, row.at("ids").get<std::vector<std::uint32_t>>());
    auto with_special = tok.encode(text, true);
    ASSERT_TRUE(with_special.ok()) << with_special.error();
    EXPECT_EQ(*with_special, row.at("ids_with_special").get<std::vector<std::uint32_t>>());
    EXPECT_EQ(tok.decode(*ids, false).value(), row.at("decoded").get<std::string>());
    EXPECT_EQ(tok.decode(*ids, true).value(), row.at("decoded_skip_special").get<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(MergeForms, Golden, ::testing::Values("tokenizer.json", "tokenizer_pairs.json"));

TEST(Tokenizer, DecodesArbitraryIdListsLikeTheReference) {
  const Tokenizer tok = load("tokenizer.json");
  const json golden = json::parse(read(kFixtures + "tokenizer_golden.json"));
  for (const auto& row : golden.at("decode_only")) {
    const auto ids = row.at("ids").get<std::vector<std::uint32_t>>();
    SCOPED_TRACE(row.at("ids").dump());
    EXPECT_EQ(tok.decode(ids, false).value(), row.at("decoded").get<std::string>());
    EXPECT_EQ(tok.decode(ids, true).value(), row.at("decoded_skip_special").get<std::string>());
  }
}

TEST(Tokenizer, KnowsItsSpecialTokens) {
  const Tokenizer tok = load("tokenizer.json");
  EXPECT_EQ(tok.token_to_id("<|im_end|>"), 2u);
  EXPECT_TRUE(tok.is_special(2));
  EXPECT_FALSE(tok.is_special(*tok.token_to_id("[[note]]")));
  EXPECT_EQ(tok.vocab_size(), 421u);
}

TEST(Tokenizer, RefusesInputThatIsNotUtf8) {
  const Tokenizer tok = load("tokenizer.json");
  auto r = tok.encode("ab\xff", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "input is not valid UTF-8");
}

// Edits the fixture and expects the load to fail with a message naming the problem.
TEST(Tokenizer, LoadFailuresNameTheProblem) {
  const json base = json::parse(read(kFixtures + "tokenizer.json"));
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", nullptr, "tokenizer.json is not a JSON object"},
      {"unigram", [](json& j) { j["model"]["type"] = "Unigram"; }, "unsupported model `Unigram`"},
      {"merge of unknown token", [](json& j) { j["model"]["merges"].push_back("zz qq"); },
       "merge token `zz` is not in the vocabulary"},
      {"merge of three", [](json& j) { j["model"]["merges"].push_back("a b c"); }, "merge `a b c` is not two tokens"},
      {"merged token missing", [](json& j) { j["model"]["merges"].push_back("x y"); },
       "merged token `xy` is not in the vocabulary"},
      {"unknown pre-tokenizer", [](json& j) { j["pre_tokenizer"] = {{"type", "Metaspace"}}; },
       "unsupported pre-tokenizer `Metaspace`"},
      {"unknown normalizer", [](json& j) { j["normalizer"] = {{"type", "BertNormalizer"}}; },
       "unsupported normalizer `BertNormalizer`"},
      {"unknown decoder", [](json& j) { j["decoder"] = {{"type", "WordPiece"}}; }, "unsupported decoder `WordPiece`"},
      {"bad split regex", [](json& j) {
         j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}};
       }, "invalid regular expression `(unclosed`: U_REGEX_MISMATCHED_PAREN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "[1, 2]";
    if (c.edit) {
      json j = base;
      c.edit(j);
      text = j.dump();
    }
    auto t = Tokenizer::from_json(text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), c.message);
  }
  auto cut = Tokenizer::from_json(R"({"model": {"type": "BPE",)");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "tokenizer.json is not valid JSON: parse error at line 1, column 26: syntax error while "
                         "parsing object key - unexpected end of input; expected string literal");
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Ids come from the file: a far one is just a number, not a table to fill up to it.
TEST(Tokenizer, FarIdsLoadWithoutATableUpToThem) {
  json j = json::parse(read(kFixtures + "tokenizer.json"));
  j["added_tokens"].push_back({{"id", 4000000000u}, {"content", "<|far|>"}, {"single_word", false}, {"lstrip", false},
                               {"rstrip", false}, {"normalized", false}, {"special", true}});
  auto t = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->vocab_size(), 4000000001u);
  const auto ids = t->encode("a<|far|>", false).value();
  EXPECT_EQ(ids.back(), 4000000000u);
  EXPECT_EQ(t->decode(ids, false).value(), "a<|far|>");
  EXPECT_EQ(t->decode(ids, true).value(), "a");
}

// Parts of the format the fixture does not use, checked against hand-worked expectations.
TEST(Tokenizer, NormalizersSplitsTruncationAndPadding) {
  json j = json::parse(read(kFixtures + "tokenizer.json"));
  j["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFKC"}}, {{"type", "Lowercase"}}}}};
  j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", ","}}}, {"behavior", "Removed"}};
  auto t = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(t.ok()) << t.error();
  const auto id = [&](const char* s) { return *t->token_to_id(s); };
  // "ＡB,c" → NFKC "AB,c" → lower "ab,c" → pieces "ab", "c".
  EXPECT_EQ(t->encode("\xef\xbc\xa1" "B,c", false).value(), (std::vector<std::uint32_t>{id("a"), id("b"), id("c")}));

  j["truncation"] = {{"max_length", 3}, {"direction", "Left"}, {"strategy", "LongestFirst"}, {"stride", 0}};
  j["padding"] = {{"strategy", {{"Fixed", 6}}}, {"direction", "Left"}, {"pad_id", 420}, {"pad_type_id", 0},
                  {"pad_token", "<|pad|>"}, {"pad_to_multiple_of", nullptr}};
  t = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(t.ok()) << t.error();
  // Five letters keep their last one after the two markers take their room, then padding to six.
  EXPECT_EQ(t->encode("a,b,c,d,e", true).value(),
            (std::vector<std::uint32_t>{420, 420, 420, 1, id("e"), 2}));
  EXPECT_EQ(t->encode("a,b,c,d,e", false).value(), (std::vector<std::uint32_t>{420, 420, 420, id("c"), id("d"), id("e")}));
}

}  // namespace
