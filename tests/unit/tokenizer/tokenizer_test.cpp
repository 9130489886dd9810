// The tokenizer against golden ids that the npm package `tokenizers` produced for the fixture
// tokenizers (tests/fixtures/reword), and its load failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/tokenizer.hpp"

namespace {

using tovik::tokenizer::Tokenizer;
using json = nlohmann::json;

// Fixture paths are built from the compile-time TOVIK_SOURCE_DIR definition, so the tests find
// their files whatever the working directory; every fixture below is this prefix plus a file name.
const std::string kFixtures = std::string(TOVIK_SOURCE_DIR) + "/tests/fixtures/reword/";

// A file that cannot be opened gives an empty string, which json::parse then rejects with an
// exception rather than a quiet empty fixture.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fatal gtest assertions need a void function, so a failed load is reported with EXPECT_TRUE and
// the test carries on; the ternary calls error() only on a failed result.
Tokenizer load(const std::string& name) {
  auto t = Tokenizer::from_file(kFixtures + name);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return std::move(t).value();
}

// The parameter is the fixture file name, which is also the key of that fixture's rows in
// tokenizer_golden.json.
class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, EncodeAndDecodeMatchTheReferenceImplementation) {
  const Tokenizer tok = load(GetParam());
  const json golden = json::parse(read(kFixtures + "tokenizer_golden.json"));
  // Each row holds one text and four expected outputs: ids without and with special tokens, and
  // the decoding of the plain ids keeping and skipping special tokens.
  for (const auto& row : golden.at(GetParam())) {
    const auto text = row.at("text").get<std::string>();
    // Failures inside the loop print the row's text, so one failing row can be told apart from the
    // many that pass.
    SCOPED_TRACE(text);
    auto ids = tok.encode(text, false);
    // ASSERT ends this test before *ids is read from a failed result.
    ASSERT_TRUE(ids.ok()) << ids.error();
    EXPECT_EQ(*ids, row.at("ids").get<std::vector<std::uint32_t>>());
    auto with_special = tok.encode(text, true);
    ASSERT_TRUE(with_special.ok()) << with_special.error();
    EXPECT_EQ(*with_special, row.at("ids_with_special").get<std::vector<std::uint32_t>>());
    // Both decodes take the ids encoded without special tokens, not the ids_with_special list; the
    // second argument true drops special tokens from the text.
    EXPECT_EQ(tok.decode(*ids, false).value(), row.at("decoded").get<std::string>());
    EXPECT_EQ(tok.decode(*ids, true).value(), row.at("decoded_skip_special").get<std::string>());
  }
}

// Runs the golden test once per fixture file; both read the one golden file, each under its own
// name.
INSTANTIATE_TEST_SUITE_P(MergeForms, Golden, ::testing::Values("tokenizer.json", "tokenizer_pairs.json"));

TEST(Tokenizer, DecodesArbitraryIdListsLikeTheReference) {
  const Tokenizer tok = load("tokenizer.json");
  const json golden = json::parse(read(kFixtures + "tokenizer_golden.json"));
  // decode_only rows carry id lists that no text encodes to, so decode is checked on sequences
  // encode would not produce; only tokenizer.json is used.
  for (const auto& row : golden.at("decode_only")) {
    const auto ids = row.at("ids").get<std::vector<std::uint32_t>>();
    // These rows have no text, so the trace shows the ids as JSON.
    SCOPED_TRACE(row.at("ids").dump());
    EXPECT_EQ(tok.decode(ids, false).value(), row.at("decoded").get<std::string>());
    EXPECT_EQ(tok.decode(ids, true).value(), row.at("decoded_skip_special").get<std::string>());
  }
}

TEST(Tokenizer, KnowsItsSpecialTokens) {
  const Tokenizer tok = load("tokenizer.json");
  // token_to_id gives an optional-style result, compared directly here and dereferenced below,
  // which assumes `[[note]]` is in the vocabulary.
  EXPECT_EQ(tok.token_to_id("<|im_end|>"), 2u);
  EXPECT_TRUE(tok.is_special(2));
  EXPECT_FALSE(tok.is_special(*tok.token_to_id("[[note]]")));
  // 421 is the bound that the "is not an id below 421" messages in later tests check against.
  EXPECT_EQ(tok.vocab_size(), 421u);
}

TEST(Tokenizer, RefusesInputThatIsNotUtf8) {
  const Tokenizer tok = load("tokenizer.json");
  // The byte 0xff never occurs in UTF-8, so encode fails with an exact message instead of
  // producing ids.
  auto r = tok.encode("ab\xff", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "input is not valid UTF-8");
}

// Edits the fixture and expects the load to fail with a message naming the problem.
TEST(Tokenizer, LoadFailuresNameTheProblem) {
  // The fixture is parsed once; each case edits its own copy, so no edit leaks into the next case.
  const json base = json::parse(read(kFixtures + "tokenizer.json"));
  struct Case {
    const char* what;
    // A null edit means the case loads the fixed text set in the loop instead of an edited
    // fixture.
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
         // The regex is not balanced; the message carries ICU's status name through unchanged.
         j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}};
       }, "invalid regular expression `(unclosed`: U_REGEX_MISMATCHED_PAREN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // "[1, 2]" is valid JSON but an array, which gives the "not a JSON object" message of the
    // first case.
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
  // The text is 25 characters long, so nlohmann::json reports the unexpected end at column 26; its
  // message is passed through after the tokenizer's own prefix.
  auto cut = Tokenizer::from_json(R"({"model": {"type": "BPE",)");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "tokenizer.json is not valid JSON: parse error at line 1, column 26: syntax error while "
                         "parsing object key - unexpected end of input; expected string literal");
  // 62e2202 is well-formed JSON, but its value overflows a double, so the load reports
  // nlohmann::json's overflow message.
  auto overflow = Tokenizer::from_json(R"({"version": 62e2202})");
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error(), "tokenizer.json is not valid JSON: number overflow parsing '62e2202'");
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.ok());
  // A missing file gives the operating system's error text with its errno in the form "(os error
  // 2)".
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Ids come from the file: the largest one allowed is just a number, not a table to fill up to it.
TEST(Tokenizer, FarIdsLoadWithoutATableUpToThem) {
  json j = json::parse(read(kFixtures + "tokenizer.json"));
  // 16777215 is 2^24 - 1, the largest id that the "below 16777216" messages of the next test
  // allow.
  j["added_tokens"].push_back({{"id", 16777215u}, {"content", "<|far|>"}, {"single_word", false}, {"lstrip", false},
                               {"rstrip", false}, {"normalized", false}, {"special", true}});
  auto t = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(t.ok()) << t.error();
  // vocab_size is the largest id plus one, 16777215 + 1 = 16777216, although the ids between 421
  // and 16777215 are unused.
  EXPECT_EQ(t->vocab_size(), 16777216u);
  // The added token is matched as a whole inside the text, so its id comes last, after those for
  // "a".
  const auto ids = t->encode("a<|far|>", false).value();
  EXPECT_EQ(ids.back(), 16777215u);
  EXPECT_EQ(t->decode(ids, false).value(), "a<|far|>");
  // The token was added with special true, so skipping special tokens removes it from the text.
  EXPECT_EQ(t->decode(ids, true).value(), "a");
}

// The file comes from the page: every number it sets is checked before it is used, and a load
// failure names the field. (Whole files that were seen to break the load are in the engine's
// tests, under tests/fixtures/tokenizer.)
TEST(Tokenizer, HostileNumbersAreRefusedNamingTheField) {
  const json base = json::parse(read(kFixtures + "tokenizer.json"));
  // Builds an edit that sets the id of the fourth added token (index 3) to any JSON value, numeric
  // or not.
  const auto added = [](json id) {
    return [id](json& j) { j["added_tokens"][3]["id"] = id; };
  };
  // Builds a complete padding object first, so only the named field is wrong; the key "Fixed" puts
  // the value into the strategy instead of a field.
  const auto padding = [](const char* key, json value) {
    return [key, value](json& j) {
      j["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Right"}, {"pad_id", 0}, {"pad_token", "<pad>"}};
      if (std::string(key) == "Fixed") j["padding"]["strategy"] = {{"Fixed", value}};
      else j["padding"][key] = value;
    };
  };
  // Replaces the id list of the `<|im_end|>` entry in the fixture's post-processor template.
  const auto template_id = [](json id) {
    return [id](json& j) { j["post_processor"]["special_tokens"]["<|im_end|>"]["ids"] = {id}; };
  };
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::string message;
  };
  // Vocabulary and added-token ids are checked against the fixed bound 2^24, while template, BERT
  // and padding ids must be below the vocabulary size, 421; a value that is not a number is
  // described by its type, as "a string", "null" or "an array".
  const std::string ids = " is not an id below 16777216: ";
  const std::vector<Case> cases = {
      {"vocabulary id 1.5", [](json& j) { j["model"]["vocab"]["a"] = 1.5; }, "model.vocab `a`" + ids + "1.5"},
      {"vocabulary id 2^24", [](json& j) { j["model"]["vocab"]["a"] = 16777216; }, "model.vocab `a`" + ids + "16777216"},
      {"vocabulary id as text", [](json& j) { j["model"]["vocab"]["a"] = "7"; }, "model.vocab `a`" + ids + "a string"},
      {"added id -1", added(-1), "added_tokens[3].id" + ids + "-1"},
      {"added id 2^32", added(4294967296u), "added_tokens[3].id" + ids + "4294967296"},
      {"added id 4e9", added(4000000000u), "added_tokens[3].id" + ids + "4000000000"},
      {"added id 1e20", added(1e20), "added_tokens[3].id" + ids + "1e+20"},
      {"added id null", added(nullptr), "added_tokens[3].id" + ids + "null"},
      {"template id -1", template_id(-1),
       "post_processor.special_tokens `<|im_end|>`.ids[0] is not an id below 421: -1"},
      {"template id past the vocabulary", template_id(421),
       "post_processor.special_tokens `<|im_end|>`.ids[0] is not an id below 421: 421"},
      {"template id in a sequence",
       [](json& j) {
         // The id is set first; then the whole post-processor becomes the second member of a
         // Sequence, so the error path gains processors[1].
         j["post_processor"]["special_tokens"]["<|im_end|>"]["ids"] = {1e20};
         j["post_processor"] = {{"type", "Sequence"}, {"processors", {{{"type", "ByteLevel"}}, j["post_processor"]}}};
       },
       "post_processor.processors[1].special_tokens `<|im_end|>`.ids[0] is not an id below 421: 1e+20"},
      {"bert cls id",
       [](json& j) {
         // BertProcessing's cls is a [token, id] pair, so the -3 at index 1 is the checked id.
         j["post_processor"] = {{"type", "BertProcessing"}, {"cls", {"<s>", -3}}, {"sep", {"</s>", 2}}};
       },
       "post_processor.cls[1] is not an id below 421: -3"},
      {"pad id past the vocabulary", padding("pad_id", 4294967295u),
       "padding.pad_id is not an id below 421: 4294967295"},
      {"pad id -1", padding("pad_id", -1), "padding.pad_id is not an id below 421: -1"},
      {"fixed padding -1", padding("Fixed", -1), "padding.strategy.Fixed is not a length from 0 to 1048576: -1"},
      {"fixed padding 2.5", padding("Fixed", 2.5), "padding.strategy.Fixed is not a length from 0 to 1048576: 2.5"},
      {"fixed padding past the cap", padding("Fixed", 1048577),
       "padding.strategy.Fixed is not a length from 0 to 1048576: 1048577"},
      {"multiple of 1e20", padding("pad_to_multiple_of", 1e20),
       "padding.pad_to_multiple_of is not a length from 0 to 1048576: 1e+20"},
      {"multiple of -8", padding("pad_to_multiple_of", -8),
       "padding.pad_to_multiple_of is not a length from 0 to 1048576: -8"},
      {"truncation -1", [](json& j) { j["truncation"] = {{"max_length", -1}}; },
       "truncation.max_length is not a length from 0 to 1048576: -1"},
      {"truncation as a list", [](json& j) { j["truncation"] = {{"max_length", {1}}}; },
       "truncation.max_length is not a length from 0 to 1048576: an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so every failure comes from that case's edit alone.
    json j = base;
    c.edit(j);
    auto t = Tokenizer::from_json(j.dump());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), c.message);
  }
}

// The largest values of each kind still load and work.
TEST(Tokenizer, LimitsThemselvesAreAccepted) {
  json j = json::parse(read(kFixtures + "tokenizer.json"));
  // Truncation and fixed padding sit exactly at the 1048576 cap, and pad_id 420 is the last id
  // below 421.
  j["truncation"] = {{"max_length", 1048576}, {"direction", "Right"}};
  j["padding"] = {{"strategy", {{"Fixed", 1048576}}}, {"direction", "Right"}, {"pad_id", 420},
                  {"pad_to_multiple_of", nullptr}};
  auto t = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(t.ok()) << t.error();
  // "a" with special tokens is padded on the right up to exactly 1048576 ids, so the last one is
  // the pad id 420.
  auto ids = t->encode("a", true);
  ASSERT_TRUE(ids.ok()) << ids.error();
  ASSERT_EQ(ids->size(), 1048576u);
  EXPECT_EQ(ids->back(), 420u);

  j["padding"]["strategy"] = "BatchLongest";
  // With BatchLongest, a short encoding is padded up to the next multiple of 1048576, which is
  // 1048576 itself.
  j["padding"]["pad_to_multiple_of"] = 1048576;
  t = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->encode("ab", false).value().size(), 1048576u);
}

// Nested arrays and objects are refused before they are parsed, at any depth a stack would not
// take; brackets inside strings are text.
TEST(Tokenizer, DeepNestingIsRefused) {
  const json base = json::parse(read(kFixtures + "tokenizer.json"));
  // Gives depth opening pieces, a 1 and depth closing pieces: nested(2, "[", "]") is "[[1]]".
  const auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The fixture with one piece of its text replaced.
  const auto with = [&](const std::string& piece, const std::string& replacement) {
    // Pieces are searched in the compact dump, so they are spelled without spaces after colons or
    // commas.
    std::string text = base.dump();
    const auto at = text.find(piece);
    EXPECT_NE(at, std::string::npos) << piece;
    return text.replace(at, piece.size(), replacement);
  };
  // Opens a normalizer Sequence whose list each case closes with "]}".
  const std::string sequence = R"("normalizer":{"type":"Sequence","normalizers":[)";
  const std::string refused = "tokenizer.json nests deeper than 64 levels";
  struct Case {
    const char* what;
    std::string text;
    bool loads;
  };
  // Depth counts the fixture's outer object: "one level past" puts 64 arrays under a top-level
  // key, 65 levels in all, while "at the limit" puts 63 under the new key "extra", 64 in all; the
  // 200000-deep cases would exhaust a recursive parser's stack.
  const std::vector<Case> cases = {
      {"arrays in a normalizer sequence", with(R"("normalizer":null)", sequence + nested(200000, "[", "]") + "]}"), false},
      {"objects in a normalizer sequence",
       with(R"("normalizer":null)", sequence + nested(200000, "{\"a\":", "}") + "]}"), false},
      {"a merge", with(R"("merges":[)", R"("merges":[)" + nested(200000, "[", "]") + ","), false},
      {"one level past", with(R"("normalizer":null)", nested(64, "[", "]")), false},
      {"at the limit", with(R"("truncation":null)", R"("truncation":null,"extra":)" + nested(63, "[", "]")), true},
      {"brackets in strings",
       with(R"("truncation":null)", R"("truncation":")" + std::string(100000, '[') + R"(\"{")"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In "brackets in strings" the escaped quote must not end the string, so the 100000 `[` and
    // the `{` stay text and count toward no depth.
    auto t = Tokenizer::from_json(c.text);
    if (c.loads) {
      EXPECT_TRUE(t.ok()) << t.error();
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), refused);
    }
  }
}

// A file larger than any tokenizer is refused without being read.
TEST(Tokenizer, OversizedFilesAreNotRead) {
  const std::string path = ::testing::TempDir() + "/oversized_tokenizer.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << "{}";
  }
  // (128 << 20) + 1 = 134217729 bytes, one past the 134217728 limit; since the file holds only
  // "{}" and zeros, the exact size message shows the size is checked before any parsing.
  std::filesystem::resize_file(path, (std::uintmax_t{128} << 20) + 1);  // sparse: no disk used
  auto t = Tokenizer::from_file(path);
  // The file is removed before the assertions, so a failing ASSERT leaves nothing behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "tokenizer.json is larger than 134217728 bytes");
}

// A split pattern from the file that backtracks without end gives up with an error, while long
// ordinary text still goes through the byte-level pattern.
TEST(Tokenizer, RunawayPatternsEndWithAnError) {
  json j = json::parse(read(kFixtures + "tokenizer.json"));
  // The fixture's own pre-tokenizer is kept to run after the Split in the Sequence.
  const json byte_level = j["pre_tokenizer"];
  j["pre_tokenizer"] = {{"type", "Sequence"},
                        {"pretokenizers", {{{"type", "Split"}, {"pattern", {{"Regex", "(a+)+$"}}}, {"behavior", "Isolated"}},
                                           byte_level}}};
  auto t = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(t.ok()) << t.error();
  // After 40 a's the b means (a+)+$ can never match at the end, and the nested quantifier tries
  // exponentially many ways to split the a's; the match gives up with ICU's time-out status, which
  // encode reports.
  auto r = t->encode(std::string(40, 'a') + "b", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "regular expression: U_REGEX_TIME_OUT");
  // Short input ends well within the limit, so the same tokenizer still encodes after a time-out.
  EXPECT_TRUE(t->encode("aaab aa", false).ok());

  std::string text;
  while (text.size() < 400000) text += "The quick brown fox jumps over the lazy dog, 1234 times.  Again!\n";
  auto plain = load("tokenizer.json");
  auto ids = plain.encode(text, false);
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(plain.decode(*ids, false).value(), text);
}

// Parts of the format the fixture does not use, checked against hand-worked expectations.
TEST(Tokenizer, NormalizersSplitsTruncationAndPadding) {
  json j = json::parse(read(kFixtures + "tokenizer.json"));
  // The normalizers run in list order, NFKC before Lowercase.
  j["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFKC"}}, {{"type", "Lowercase"}}}}};
  // A literal "," with behavior Removed splits on commas and drops the commas themselves.
  j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", ","}}}, {"behavior", "Removed"}};
  auto t = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(t.ok()) << t.error();
  // Looks up a vocabulary id by token text; the dereference assumes the token exists.
  const auto id = [&](const char* s) { return *t->token_to_id(s); };
  // "ＡB,c" → NFKC "AB,c" → lower "ab,c" → pieces "ab", "c".
  EXPECT_EQ(t->encode("\xef\xbc\xa1" "B,c", false).value(), (std::vector<std::uint32_t>{id("a"), id("b"), id("c")}));

  // Left truncation removes tokens from the start, so the tail of the text survives.
  j["truncation"] = {{"max_length", 3}, {"direction", "Left"}, {"strategy", "LongestFirst"}, {"stride", 0}};
  // Fixed padding to 6 with direction Left puts the pad ids before the tokens.
  j["padding"] = {{"strategy", {{"Fixed", 6}}}, {"direction", "Left"}, {"pad_id", 420}, {"pad_type_id", 0},
                  {"pad_token", "<|pad|>"}, {"pad_to_multiple_of", nullptr}};
  t = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(t.ok()) << t.error();
  // Five letters keep their last one after the two markers take their room, then padding to six.
  EXPECT_EQ(t->encode("a,b,c,d,e", true).value(),
            (std::vector<std::uint32_t>{420, 420, 420, 1, id("e"), 2}));
  // Without special tokens the three kept letters are the last three, c, d, e, and the three pad
  // ids go in front.
  EXPECT_EQ(t->encode("a,b,c,d,e", false).value(), (std::vector<std::uint32_t>{420, 420, 420, id("c"), id("d"), id("e")}));
}

}  // namespace
