// The engine cache and the decoder step on the real ONNX Runtime with tiny generated models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "reword/engine.hpp"
#include "reword/model_files.hpp"
#include "tiny_model.hpp"

namespace {

using namespace reword_test;
namespace reword = tovik::reword;
using tovik::ort::InputInfo;

// Inputs named past_key_values.<n>.key are counted as layers, and value inputs are not. A rank-4
// tensor shape sets kv_heads from dimension 1 and head_dim from dimension 3; here 32 such inputs
// give 32, 5 and 64.
TEST(ScanInputs, CountsPastKeysAndReadsFixedDimensions) {
  const auto past = [](int i, std::vector<std::int64_t> dims) {
    return InputInfo{"past_key_values." + std::to_string(i) + ".key", true, std::move(dims)};
  };
  std::vector<InputInfo> inputs = {{"input_ids", true, {-1, -1}}, {"past_key_values.0.value", true, {-1, 9, -1, 9}}};
  for (int i = 0; i < 32; ++i) inputs.push_back(past(i, {-1, 5, -1, 64}));
  auto s = reword::scan_inputs(inputs);
  EXPECT_EQ(s.num_layers, 32u);
  EXPECT_EQ(s.kv_heads, 5u);
  EXPECT_EQ(s.head_dim, 64u);

  // Dimensions of -1 or 0 leave the starting values of 5 heads and 64 per head in place.
  s = reword::scan_inputs(std::vector<InputInfo>{past(0, {-1, -1, -1, -1}), past(1, {-1, 0, -1, -1})});
  EXPECT_EQ(s.num_layers, 2u);
  EXPECT_EQ(s.kv_heads, 5u) << "dynamic dimensions keep the starting values";
  EXPECT_EQ(s.head_dim, 64u);

  // The last matching input decides; shapes of another rank and non-tensors are only counted.
  s = reword::scan_inputs(std::vector<InputInfo>{past(0, {-1, 15, -1, 64}), past(1, {-1, 3, -1}),
                                                 InputInfo{"past_key_values.2.key", false, {}},
                                                 past(3, {-1, -1, -1, 32})});
  EXPECT_EQ(s.num_layers, 4u);
  EXPECT_EQ(s.kv_heads, 15u);
  EXPECT_EQ(s.head_dim, 32u);
  // "past_key_values.key" still counts as a layer, while a name without the past_key_values prefix
  // does not.
  EXPECT_EQ(reword::scan_inputs(std::vector<InputInfo>{{"past_key_values.key", true, {}}}).num_layers, 1u);
  EXPECT_EQ(reword::scan_inputs(std::vector<InputInfo>{{"past.0.key", true, {}}}).num_layers, 0u);
}

// The arguments are the number of new ids and the cache length including the dummy slot. For (1,
// 7), the mask has 7 + 1 entries with the dummy slot masked, and the position is 7 - 1 = 6. For
// (5, 1), only the dummy slot is cached, so positions run 0 to 4.
TEST(StepInputs, MaskHidesTheDummySlotAndPositionsStartAtZero) {
  auto one = reword::step_inputs(1, 7);
  EXPECT_EQ(one.attention_mask, (std::vector<std::int64_t>{0, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(one.position_ids, (std::vector<std::int64_t>{6}));
  auto prefill = reword::step_inputs(5, 1);
  EXPECT_EQ(prefill.attention_mask, (std::vector<std::int64_t>{0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(prefill.position_ids, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

TEST(EngineLoad, ReadsTheCacheShapeFromARealSession) {
  const fs::path dir = test_dir();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t layers, heads, dim;
  };
  const std::vector<Case> cases = {
      {"32 layers, [-1,5,-1,64]", {"--layers", "32", "--kv-heads", "5", "--head-dim", "64"}, 32, 5, 64},
      {"all dynamic", {"--layers", "3", "--kv-heads", "5", "--head-dim", "64", "--past-dims", "dynamic"}, 3, 5, 64},
      {"[-1,15,-1,64]", {"--layers", "1", "--kv-heads", "15", "--head-dim", "64"}, 1, 15, 64},
  };
  // Each case gets its own directory, so the engine cache never returns an earlier case's engine.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path model = dir / std::to_string(n++);
    stage(model, c.args);
    auto e = reword::get_or_load_engine(model);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ((*e)->num_layers, c.layers);
    EXPECT_EQ((*e)->kv_heads, c.heads);
    EXPECT_EQ((*e)->head_dim, c.dim);
  }
  // The runtime wrote nothing under the home or cache directories.
  for (const char* var : {"HOME", "XDG_CACHE_HOME"}) {
    if (const char* v = std::getenv(var)) {
      EXPECT_FALSE(fs::exists(fs::path(v) / ".cache/Microsoft")) << var;
      EXPECT_FALSE(fs::exists(fs::path(v) / "Microsoft")) << var;
    }
  }
}

// A failed load must not be cached: after the model file is rebuilt, the same path loads and
// reports 2 layers.
TEST(EngineLoad, FailuresLeaveNothingCachedAndTheNextCallLoadsAgain) {
  const fs::path model = test_dir() / "model";
  stage(model, {"--variant", "no_past"});
  auto e = reword::get_or_load_engine(model);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "model has no past_key_values inputs - not a merged decoder export");

  make_model(model / "onnx/model_q4.onnx", {"--vocab", "421"});
  e = reword::get_or_load_engine(model);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ((*e)->num_layers, 2u);

  const fs::path broken = test_dir() / "broken";
  stage(broken, {});
  write_file(broken / "tokenizer.json", "{");
  e = reword::get_or_load_engine(broken);
  ASSERT_FALSE(e.ok());
  // rfind(prefix, 0) == 0 is a prefix test, because the parser's message ends with text this test
  // does not fix.
  EXPECT_EQ(e.error().rfind("load tokenizer: tokenizer.json is not valid JSON: parse error at line 1, column 2: ", 0), 0u)
      << e.error();
  // Only the tokenizer is restored, so the next failure must come from the model file.
  fs::copy_file(kFixtures / "tokenizer.json", broken / "tokenizer.json", fs::copy_options::overwrite_existing);
  write_file(broken / "onnx/model_q4.onnx", "not onnx");
  e = reword::get_or_load_engine(broken);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().rfind("load model: ", 0), 0u) << e.error();
}

// Staged tokenizer files that were seen to break the load (an id of 1e20, -1 or 114 digits; a
// fixed padding of three billion) fail it naming the field, and nothing is cached.
TEST(EngineLoad, HostileTokenizerFilesFailTheLoadNamingTheField) {
  // Every case reuses one staged model and replaces only tokenizer.json. The final good load shows
  // that no failure stayed cached.
  const fs::path model = test_dir() / "model";
  stage(model, {});
  const fs::path hostile = fs::path(TOVIK_SOURCE_DIR) / "tests/fixtures/tokenizer";
  // Ids must be below 16777216 and the fixed padding from 0 to 1048576. The 114-digit literal is
  // reported in its parsed floating-point form.
  const std::string ids = " is not an id below 16777216: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vocab_id_1e20.json", "model.vocab `<|endoftext|>`" + ids + "1e+20"},
      {"vocab_id_negative.json", "model.vocab `<|endoftext|>`" + ids + "-1"},
      {"vocab_id_long_literal.json", "model.vocab `\xc4\xa0quic`" + ids + "4e+112"},
      {"padding_fixed_3e9.json", "padding.strategy.Fixed is not a length from 0 to 1048576: 3000000000"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    fs::copy_file(hostile / file, model / "tokenizer.json", fs::copy_options::overwrite_existing);
    auto e = reword::get_or_load_engine(model);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "load tokenizer: " + message);
  }
  fs::copy_file(kFixtures / "tokenizer.json", model / "tokenizer.json", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(reword::get_or_load_engine(model).ok());
}

// The cache shape comes from the model file and decides what the engine allocates: its bounds
// hold for any numbers, products that wrap around included.
TEST(CacheShape, BoundsHoldForAnyNumbers) {
  // 2^62; four of these make 2^64, which wraps to 0 in a 64-bit size.
  const std::size_t huge = std::size_t{1} << 62;
  struct Case {
    const char* what;
    reword::CacheShape shape;
    bool ok;
  };
  // Shapes are {layers, heads, values per head}. {8, 64, 1024} is 524288 values, which gives
  // exactly the 4194304-byte limit per position at 8 bytes a value. Since that case passes, the
  // limit is inclusive, and 1025 goes over it.
  const std::vector<Case> cases = {
      {"the model in use", {32, 5, 64}, true},
      {"4 MiB a position", {8, 64, 1024}, true},
      {"one value per head more", {8, 64, 1025}, false},
      {"a million heads of a million values", {2, 1000000, 1000000}, false},
      {"a product that wraps to zero", {4, huge, 1}, false},
      {"every factor past a size", {huge, huge, huge}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reword::check_cache_shape(c.shape).ok(), c.ok);
  }
  EXPECT_EQ(reword::check_cache_shape({2, 1000000, 1000000}).error(),
            "model key/value cache too large: 2 layers x 1000000 heads x 1000000 values per head pass 4194304 bytes "
            "per position");

  const reword::CacheShape wide{1, 256, 1024};  // 2 MiB a position: 512 positions fill 1 GiB
  // 255 + 256 positions pass and 256 + 256 are refused.
  EXPECT_TRUE(reword::check_cache_room(wide, 255, 256).ok());
  auto over = reword::check_cache_room(wide, 256, 256);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "prompt too long: 256 ids and 256 new ones need a key/value cache over 1073741824 bytes");
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // max - 100 + 256 would wrap to a small number, and the check must still refuse it.
  EXPECT_FALSE(reword::check_cache_room({32, 5, 64}, max - 100, 256).ok()) << "a sum that wraps around";
  EXPECT_FALSE(reword::check_cache_room({32, 5, 64}, max / 1000, 0).ok()) << "a product that wraps around";
}

// The shape is refused while the engine loads, with the same message as check_cache_shape. The
// rebuilt model then loads, so nothing was cached.
TEST(EngineLoad, AbsurdCacheShapeIsRefusedBeforeAnythingIsAllocated) {
  const fs::path model = test_dir() / "model";
  stage(model, {"--kv-heads", "1000000", "--head-dim", "1000000"});
  auto e = reword::get_or_load_engine(model);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), reword::check_cache_shape({2, 1000000, 1000000}).error());
  make_model(model / "onnx/model_q4.onnx", {"--vocab", "421"});
  e = reword::get_or_load_engine(model);
  ASSERT_TRUE(e.ok()) << e.error();
}

// A tensor shape whose size wraps around is refused, not handed to the runtime as matching the data.
TEST(OrtValue, ShapesPastWhatASizeCountsAreRefused) {
  // 4 × 2^62 wraps to 0, which would falsely match the empty data.
  const std::int64_t wraps[] = {4, std::int64_t{1} << 62};
  auto v = tovik::ort::Value::tensor_f32({}, wraps);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "shape [4, 4611686018427387904] holds more values than a size can count");
}

// Two threads loading one path at once get the same engine, and a later call returns it again.
// After evict_engine the path loads a new engine, while a and b still hold the old one, hence the
// use count of 2.
TEST(EngineLoad, ConcurrentFirstCallsLoadOnceAndClearEvicts) {
  const fs::path model = test_dir() / "model";
  stage(model, {});
  std::shared_ptr<reword::Engine> a, b;
  std::thread ta([&] { a = reword::get_or_load_engine(model).value(); });
  std::thread tb([&] { b = reword::get_or_load_engine(model).value(); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(reword::get_or_load_engine(model).value(), a);
  reword::evict_engine(model);
  auto fresh = reword::get_or_load_engine(model);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, a) << "an evicted engine is loaded anew";
  EXPECT_EQ(a.use_count(), 2) << "holders keep the evicted engine";
}

// Each load stages the same directory. run() holds session_mutex around step(), because step()
// uses the engine's shared session.
class Step : public ::testing::Test {
 protected:
  std::shared_ptr<reword::Engine> load(const std::vector<std::string>& args) {
    const fs::path model = test_dir() / "model";
    stage(model, args);
    auto e = reword::get_or_load_engine(model);
    EXPECT_TRUE(e.ok()) << e.error();
    return e.ok() ? *e : nullptr;
  }
  tovik::Result<reword::StepOut> run(reword::Engine& e, std::vector<std::int64_t> ids, std::size_t past,
                                     const reword::KvCache& cache) {
    std::lock_guard lock(e.session_mutex);
    return reword::step(e, e.session, ids, past, cache);
  }
};

// The prefill of five ids starts after the dummy slot (past = 1), so the cache holds 6 positions.
// Its scores must equal those of the last id alone, which shows they come from the last position.
TEST_F(Step, TakesTheLastPositionsScoresAndExtendsTheCache) {
  auto e = load({"--kv-heads", "2", "--head-dim", "3"});
  ASSERT_TRUE(e);
  auto prefill = run(*e, {5, 6, 7, 8, 9}, 1, reword::initial_cache(*e));
  ASSERT_TRUE(prefill.ok()) << prefill.error();
  auto last = run(*e, {9}, 1, reword::initial_cache(*e));
  auto first = run(*e, {5}, 1, reword::initial_cache(*e));
  ASSERT_EQ(prefill->logits.size(), 421u);
  EXPECT_EQ(prefill->logits, last->logits) << "scores after the fifth id";
  EXPECT_NE(prefill->logits, first->logits);

  // Keys hold the ids, values the positions, behind the zero dummy slot: [1, 2, 6, 3].
  ASSERT_EQ(prefill->present.size(), 2u);
  // The layout is [head][position][value]. In this tiny model, key value 2 holds the id (4 + p
  // gives 5 at p = 1) and value 0 of the value cache holds the position (p - 1), while slot 0
  // stays zero.
  const auto& [key, value] = prefill->present[1];
  ASSERT_EQ(key.size(), 2u * 6 * 3);
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t p = 0; p < 6; ++p) {
      EXPECT_EQ(key[(h * 6 + p) * 3 + 2], p == 0 ? 0.0f : static_cast<float>(4 + p));
      EXPECT_EQ(value[(h * 6 + p) * 3], p == 0 ? 0.0f : static_cast<float>(p - 1));
    }
  }
  // With past 6 the cache grows to 7 positions. The new slot, index 6, holds id 11 and position 6
  // - 1 = 5.
  auto next = run(*e, {11}, 6, prefill->present);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->present[0].second.size(), 2u * 7 * 3);
  EXPECT_EQ(next->present[0].second[6 * 3], 5.0f) << "position P - 1 = 5";
  EXPECT_EQ(next->present[0].first[6 * 3], 11.0f);
}

TEST_F(Step, FailuresAreTextsAndTheEngineStaysUsable) {
  struct Case {
    const char* what;
    std::vector<std::string> model;
    std::vector<std::int64_t> ids;
    std::string message;  // a prefix when it ends in ": "
  };
  // A message ending in ": " is checked only as a prefix, because the runtime appends its own
  // text.
  const std::vector<Case> cases = {
      {"missing present", {"--variant", "missing_present"}, {5}, "extract present value 1: the network has no output `present.1.value`"},
      {"scalar logits", {"--variant", "scalar_logits"}, {5}, "empty logits shape"},
      {"empty vocabulary", {"--vocab", "0", "--rows", "421"}, {5}, "empty logits shape"},
      {"id outside the table", {"--rows", "10"}, {50}, "ort run: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = load(c.model);
    ASSERT_TRUE(e);
    auto r = run(*e, c.ids, 1, reword::initial_cache(*e));
    ASSERT_FALSE(r.ok());
    if (c.message.ends_with(": ")) EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << r.error();
    else EXPECT_EQ(r.error(), c.message);
    // Every case stages the same path, so the cached engine is evicted and the next case loads its
    // own model.
    reword::evict_engine(test_dir() / "model");
  }
  auto e = load({"--rows", "10"});
  ASSERT_TRUE(e);
  // With --rows 10 the cache shape is [1, 2, 1, 4], which needs 8 values. Cutting one value tensor
  // to 3 makes step() refuse the input by shape.
  reword::KvCache short_cache = reword::initial_cache(*e);
  short_cache[1].second.resize(3);
  auto r = run(*e, {1}, 1, short_cache);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "past value 1: shape [1, 2, 1, 4] needs 8 values, got 3");
  // The same engine then runs a full-size cache, so the refused step left it usable.
  EXPECT_TRUE(run(*e, {1}, 1, reword::initial_cache(*e)).ok()) << "a failed step changes nothing";
}

}  // namespace
