// Sampling, the watermark and whole generations on tiny models, through the command adapter.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/tokenizer/tokenizer.hpp"
#include "reword/commands.hpp"
#include "reword/rewrite.hpp"
#include "reword/watermark.hpp"
#include "support/plain_top_p.hpp"
#include "tiny_model.hpp"

namespace {

using namespace reword_test;
namespace reword = tovik::reword;
using tovik::wire::Call;
using tovik::wire::json;

TEST(Watermark, HashMatchesHandComputedValues) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> table = {
      {0u, 0u}, {1u, 1753819482u}, {2u, 3507638965u}, {12345u, 2435796869u},
      {0xFFFFFFFFu, 1734880243u}, {reword::kWatermarkKey, 1982001518u},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(reword::watermark_hash(in), out) << in;
}

TEST(Watermark, BiasesAboutHalfTheVocabularyByPreviousId) {
  std::vector<float> scores(49152, 0.0f);
  reword::apply_watermark(scores, 7);
  std::size_t green = 0;
  for (const float s : scores) {
    ASSERT_TRUE(s == 0.0f || s == reword::kGreenBias);
    green += s != 0.0f;
  }
  EXPECT_NEAR(static_cast<double>(green) / scores.size(), 0.5, 0.02);
  // The first ids for previous id 7, worked out by hand from the hash.
  EXPECT_EQ(std::vector<float>(scores.begin(), scores.begin() + 6), (std::vector<float>{0, 2, 0, 0, 2, 0}));
  std::vector<float> other(49152, 0.0f);
  reword::apply_watermark(other, 8);
  EXPECT_NE(scores, other);
}

// A generator that hands out the given values in turn.
reword::Uniform sequence(std::vector<float> values) {
  auto i = std::make_shared<std::size_t>(0);
  return [values, i] { return values[(*i)++ % values.size()]; };
}

TEST(SampleTopP, KeepsTheNucleusAndDrawsInIt) {
  const std::vector<float> quarter = {std::log(0.25f), std::log(0.75f)};
  const std::vector<float> raw = {0.25f, 0.75f};
  for (const float u : {0.0f, 0.2f, 0.5f, 0.9f, 0.9999f}) {
    EXPECT_EQ(reword::sample_top_p(quarter, 1.0f, 0.5f, sequence({u})), 1u) << u;
    EXPECT_EQ(reword::sample_top_p(raw, 0.8f, 0.5f, sequence({u})), 1u) << u;
  }
  // Above 1 keeps everything: the draw walks most likely first.
  EXPECT_EQ(reword::sample_top_p(quarter, 1.0f, 1.5f, sequence({0.7f})), 1u);
  EXPECT_EQ(reword::sample_top_p(quarter, 1.0f, 1.5f, sequence({0.8f})), 0u);
  // Zero keeps only the most likely id.
  EXPECT_EQ(reword::sample_top_p(std::vector<float>{1.0f, 3.0f, 2.0f}, 1.0f, 0.0f, sequence({0.99f})), 1u);
  // Temperatures at or below 0.001 (or not a number) sample almost surely the best id.
  for (const float t : {0.0f, -1.0f, 0.0005f, NAN}) {
    EXPECT_EQ(reword::sample_top_p(std::vector<float>{0.0f, 0.05f, 0.0f}, t, 0.9f, sequence({0.999f})), 1u) << t;
  }
  // Large vocabularies: the nucleus is found past the first sorted chunk.
  std::vector<float> flat(5000, 0.0f);
  flat[4321] = 0.5f;
  EXPECT_EQ(reword::sample_top_p(flat, 1.0f, 0.9f, sequence({0.0f})), 4321u);
  const auto last = reword::sample_top_p(flat, 1.0f, 0.99f, sequence({0.9999f}));
  EXPECT_LT(last, 5000u);
  EXPECT_NE(last, 4321u);
}

// Peaked scores take the short way (only the likely ids are ranked), flat ones rank the whole
// vocabulary; either way the draw must land where the written-out algorithm lands.
TEST(SampleTopP, AgreesWithTheWrittenOutAlgorithm) {
  std::mt19937 rng(5);
  struct Shape {
    const char* what;
    std::size_t vocab;
    float spread;
    int peaks;
  };
  for (const Shape& shape : {Shape{"flat", 5003, 0.1f, 0}, Shape{"peaked", 4997, 2.5f, 6},
                             Shape{"ties", 3000, 0.0f, 3}, Shape{"small", 7, 1.0f, 1}}) {
    std::normal_distribution<float> normal(0.0f, shape.spread > 0 ? shape.spread : 1.0f);
    std::vector<float> scores(shape.vocab);
    for (auto& s : scores) s = shape.spread > 0 ? normal(rng) : 0.0f;
    for (int i = 0; i < shape.peaks; ++i) scores[rng() % shape.vocab] = 12.0f - static_cast<float>(i % 2);
    for (const float top_p : {0.0f, 0.5f, 0.9f, 1.0f, 1.5f}) {
      for (const float u : {0.0f, 0.1f, 0.37f, 0.5f, 0.93f, 0.99999f}) {
        SCOPED_TRACE(std::string(shape.what) + " topP " + std::to_string(top_p) + " u " + std::to_string(u));
        EXPECT_EQ(reword::sample_top_p(scores, 0.8f, top_p, sequence({u})), tovik::reference::plain_top_p(scores, 0.8f, top_p, u));
      }
    }
  }
}

TEST(SampleTopP, OddScoresDoNotBreakIt) {
  EXPECT_EQ(reword::sample_top_p(std::vector<float>{}, 1.0f, 0.9f, sequence({0.5f})), 0u);
  // One NaN score makes every probability NaN; any id of the list may come out.
  EXPECT_LT(reword::sample_top_p(std::vector<float>{NAN, 1.0f, NAN}, 1.0f, 0.5f, sequence({0.5f})), 3u);
  EXPECT_LT(reword::sample_top_p(std::vector<float>(300, NAN), 1.0f, 0.9f, sequence({0.5f})), 300u);
  EXPECT_LT(reword::sample_top_p(std::vector<float>{INFINITY, INFINITY, -INFINITY}, 1.0f, 0.9f, sequence({0.5f})), 3u);
  EXPECT_EQ(reword::sample_top_p(std::vector<float>{-INFINITY, 0.0f}, 1.0f, NAN, sequence({0.5f})), 1u);
}

TEST(ClampRequest, DefaultsAndBounds) {
  struct Case {
    std::optional<std::uint64_t> count, tokens;
    std::size_t want_count, want_tokens;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, 3, 96},
                                         {0, 1, 1, 8},
                                         {10, 1000, 6, 256},
                                         {4, 100, 4, 100},
                                         {UINT64_MAX, UINT64_MAX, 6, 256}}) {
    const auto r = reword::clamp_request("s", "t", c.count, c.tokens, std::nullopt, std::nullopt);
    EXPECT_EQ(r.count, c.want_count);
    EXPECT_EQ(r.max_new_tokens, c.want_tokens);
    EXPECT_EQ(r.temperature, 0.8f);
    EXPECT_EQ(r.top_p, 0.9f);
  }
  EXPECT_EQ(reword::chat_prompt("Be brief. ", " Hi\n"),
            "<|im_start|>system\nBe brief. <|im_end|>\n<|im_start|>user\n Hi\n<|im_end|>\n<|im_start|>assistant\n");
}

Call generate_call(json args) { return Call{"reword_generate", std::move(args), {}}; }

TEST(GenerateCommand, DecodingFailuresComeFirstAndStopTheHandler) {
  const reword::AppDataDir app = test_dir() / "app";
  struct Case {
    std::variant<json, std::string> payload;
    std::string message;
  };
  const std::string pre = "invalid args `";
  const std::vector<Case> cases = {
      {json{{"sentence", "x"}}, pre + "system` for command `reword_generate`: command reword_generate missing required key system"},
      {json{{"system", "s"}, {"sentence", 5}}, pre + "sentence` for command `reword_generate`: invalid type: integer `5`, expected a string"},
      {json{{"system", "s"}, {"sentence", "x"}, {"count", -1}}, pre + "count` for command `reword_generate`: invalid value: integer `-1`, expected usize"},
      {json{{"system", "s"}, {"sentence", "x"}, {"count", 2.5}}, pre + "count` for command `reword_generate`: invalid type: floating point `2.5`, expected usize"},
      {json{{"system", "s"}, {"sentence", "x"}, {"maxNewTokens", "9"}}, pre + "maxNewTokens` for command `reword_generate`: invalid type: string \"9\", expected usize"},
      {json{{"system", "s"}, {"sentence", "x"}, {"temperature", "hot"}}, pre + "temperature` for command `reword_generate`: invalid type: string \"hot\", expected f32"},
      {json{{"system", "s"}, {"sentence", "x"}, {"topP", true}}, pre + "topP` for command `reword_generate`: invalid type: boolean `true`, expected f32"},
      {json{{"count", -1}}, pre + "system` for command `reword_generate`: command reword_generate missing required key system"},
      {std::string("raw"), pre + "system` for command `reword_generate`: command reword_generate expected a value for key system but the call carried a raw body"},
      // Decoded, then the handler: nulls are absent, extra members ignored, integers are numbers.
      {json{{"system", "s"}, {"sentence", "x"}, {"count", nullptr}, {"temperature", 1}, {"extra", {1, 2}}},
       "reword model not on disk - stage it first"},
  };
  for (const auto& c : cases) {
    auto r = reword::reword_generate_command(Call{"reword_generate", c.payload, {}}, app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  auto none = reword::reword_generate_command(generate_call({{"system", "s"}, {"sentence", "x"}}), std::nullopt);
  EXPECT_EQ(none.error(), "app_data_dir: unknown path");
}

class Generate : public ::testing::Test {
 protected:
  void SetUp() override {
    app = test_dir() / "app";
    model_dir = *app / reword::kModelDir;
    a_id = *tokenizer().token_to_id("a");
  }
  static const tovik::tokenizer::Tokenizer& tokenizer() {
    static auto t = tovik::tokenizer::Tokenizer::from_file(kFixtures / "tokenizer.json").value();
    return t;
  }
  std::vector<std::string> generate(json args) {
    args["system"] = "Rewrite the sentence.";
    args["sentence"] = "The quick brown fox.";
    auto r = reword::reword_generate_command(generate_call(std::move(args)), app);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  std::uint64_t runs() { return reword::get_or_load_engine(model_dir).value()->runs.load(); }

  reword::AppDataDir app;
  fs::path model_dir;
  std::uint32_t a_id = 0;
};

TEST_F(Generate, CountsAndTokenClampsWithOnePrefillPerCall) {
  stage(model_dir, {"--favour", std::to_string(a_id)});
  struct Case {
    json args;
    std::size_t texts, tokens;
  };
  const std::vector<Case> cases = {
      {json::object(), 3, 96},
      {{{"count", 0u}, {"maxNewTokens", 1u}}, 1, 8},
      {{{"count", 10u}, {"maxNewTokens", 1000u}}, 6, 256},
  };
  std::uint64_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto texts = generate(c.args);
    EXPECT_EQ(texts, std::vector<std::string>(c.texts, std::string(c.tokens, 'a')));
    // One prefill, then one step per kept id.
    EXPECT_EQ(runs() - before, 1 + c.texts * c.tokens);
    before = runs();
  }
}

TEST_F(Generate, StopAtOnceGivesEmptyTexts) {
  stage(model_dir, {"--favour", "2"});
  EXPECT_EQ(generate({{"count", 4u}}), std::vector<std::string>(4, ""));
  EXPECT_EQ(runs(), 1u);
}

TEST_F(Generate, TopPZeroGivesIdenticalVariantsAndSamplingDiffers) {
  stage(model_dir, {"--seed", "11"});
  const auto same = generate({{"count", 5u}, {"maxNewTokens", 12u}, {"topP", 0}});
  ASSERT_EQ(same.size(), 5u);
  for (const auto& t : same) EXPECT_EQ(t, same[0]);
  EXPECT_FALSE(same[0].empty());
  const auto varied = generate({{"count", 5u}, {"maxNewTokens", 20u}, {"topP", 1}, {"temperature", 5}});
  ASSERT_EQ(varied.size(), 5u);
  EXPECT_NE(std::set<std::string>(varied.begin(), varied.end()).size(), 1u);
}

TEST_F(Generate, FilesEngineReuseAndRecoveryAfterAFailedCall) {
  // The table covers every id but the last ones: a sentence holding "[[note]]" (id 419) makes
  // the prefill fail, and the next call works on the same engine.
  stage(model_dir, {"--favour", std::to_string(a_id), "--rows", "419"});
  auto failed = reword::reword_generate_command(
      generate_call({{"system", "s"}, {"sentence", "a [[note]]"}, {"maxNewTokens", 8u}}), app);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("ort run: ", 0), 0u) << failed.error();
  const auto engine = reword::get_or_load_engine(model_dir).value();
  EXPECT_EQ(generate({{"count", 1u}, {"maxNewTokens", 8u}}), std::vector<std::string>{"aaaaaaaa"});

  // Staging a file again keeps the loaded engine.
  const std::string body = "{}";
  ASSERT_TRUE(reword::reword_put_file(app, "config.json", &body).ok());
  EXPECT_EQ(reword::get_or_load_engine(model_dir).value(), engine);

  // A missing file, even one that is never read, stops the command before any engine work.
  fs::remove(model_dir / "tokenizer_config.json");
  auto missing = reword::reword_generate_command(generate_call({{"system", "s"}, {"sentence", "x"}}), app);
  EXPECT_EQ(missing.error(), "reword model not on disk - stage it first");

  // Clearing forgets the engine; staged again, the next generation loads a new one.
  ASSERT_TRUE(reword::reword_clear(app).ok());
  stage(model_dir, {"--favour", "2"});
  EXPECT_EQ(generate({{"count", 1u}}), std::vector<std::string>{""});
  EXPECT_NE(reword::get_or_load_engine(model_dir).value(), engine);
}

// Staged files that would make the engine allocate far past what a model needs fail the call
// with their reason, before anything is allocated: a network declaring a cache of a million heads
// of a million values, and a tokenizer padding every prompt past the cache's bound (600 ids at
// 2 MiB a position).
TEST_F(Generate, StagedFilesCannotMakeTheEngineAllocateWithoutBound) {
  struct Case {
    const char* what;
    std::vector<std::string> model;
    json padding;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"absurd cache shape", {"--kv-heads", "1000000", "--head-dim", "1000000"}, nullptr,
       "model key/value cache too large: 2 layers x 1000000 heads x 1000000 values per head pass 4194304 bytes per "
       "position"},
      {"prompt padded past the cache", {"--layers", "1", "--kv-heads", "256", "--head-dim", "1024"},
       {{"strategy", {{"Fixed", 600}}}, {"direction", "Right"}, {"pad_id", 420}},
       "prompt too long: 600 ids and 8 new ones need a key/value cache over 1073741824 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(reword::reword_clear(app).ok());
    stage(model_dir, c.model);
    if (!c.padding.is_null()) {
      json tok = json::parse(std::ifstream(kFixtures / "tokenizer.json"));
      tok["padding"] = c.padding;
      write_file(model_dir / "tokenizer.json", tok.dump());
    }
    auto r = reword::reword_generate_command(
        generate_call({{"system", "s"}, {"sentence", "x"}, {"maxNewTokens", 8u}}), app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(runs(), 0u) << "no prefill ran";
}

// A generation that dies by an exception (a panicking task) leaves the session lock marked
// broken: later calls on that engine say so instead of running on a half-used session.
TEST_F(Generate, AGenerationEndedByAnExceptionMarksTheSessionLockBroken) {
  stage(model_dir, {"--favour", std::to_string(a_id)});
  auto engine = reword::get_or_load_engine(model_dir).value();
  const auto request = reword::clamp_request("s", "t", 2u, 8u, std::nullopt, std::nullopt);
  const reword::Uniform dies = []() -> float { throw std::runtime_error("random source gone"); };
  EXPECT_THROW((void)reword::generate_with(*engine, request, dies), std::runtime_error);
  auto after = reword::generate_with(*engine, request, sequence({0.5f}));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "session lock poisoned");
  auto command = reword::reword_generate_command(generate_call({{"system", "s"}, {"sentence", "x"}}), app);
  EXPECT_EQ(command.error(), "session lock poisoned");
  // A new engine after clearing is whole again.
  ASSERT_TRUE(reword::reword_clear(app).ok());
  stage(model_dir, {"--favour", std::to_string(a_id)});
  EXPECT_EQ(generate({{"count", 1u}, {"maxNewTokens", 8u}}), std::vector<std::string>{"aaaaaaaa"});
}

// Generations on one engine run one after another on their own threads; each gets its own
// whole answer.
TEST_F(Generate, ConcurrentCallsShareTheEngineAndEachGetsItsAnswer) {
  stage(model_dir, {"--favour", std::to_string(a_id)});
  std::vector<std::vector<std::string>> answers(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      answers[i] = generate({{"count", i + 1}, {"maxNewTokens", 8u + i}});
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], std::vector<std::string>(i + 1, std::string(8 + i, 'a'))) << i;
  }
  // One load, one prefill per call, one run per kept id.
  EXPECT_EQ(runs(), 4u + (1 * 8 + 2 * 9 + 3 * 10 + 4 * 11));
}

}  // namespace
