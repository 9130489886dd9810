// Host-side cost of one generated token against one decoder step, and prefills per call.
//
// Prints, with references measured in the same run:
//  - one decoder step (one new id, the cache copied in and out) of ONNX Runtime on a synthetic
//    merged decoder with SmolLM2-360M's cache shape (32 layers, 5 key/value heads of 64) and
//    vocabulary (49,152), scoring through a tied 960-wide embedding;
//  - the host-side work per token at that vocabulary: the watermark, the softmax and the top-p
//    draw, on the step's own scores and on peaked scores like a trained model's; as microseconds
//    and as a share of the step (goal: at most 10 %). The step is the budget the work must fit in,
//    not a reference doing the same work; that reference is a plain sampler (element-by-element
//    watermark, softmax, a comparison sort of the whole vocabulary, the same nucleus and draw),
//    fed the same uniform values, whose every drawn id must equal ours;
//  - network runs of whole generations on a tiny model: one prefill per call, then one run per
//    kept id, whatever the number of variants.
#include <stdlib.h>

#include <cfloat>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/core/process.hpp"
#include "timing.hpp"
#include "reword/engine.hpp"
#include "reword/rewrite.hpp"
#include "reword/watermark.hpp"
#include "support/plain_top_p.hpp"

using namespace tovik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::time_us;

namespace {

const fs::path kFixtures = fs::path(TOVIK_SOURCE_DIR) / "tests/fixtures/reword";

bool make_model(const fs::path& out, std::vector<std::string> args) {
  fs::create_directories(out.parent_path());
  process::Options o;
  o.argv = {"/usr/bin/python3", (kFixtures / "make_model.py").string(), out.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = process::run(o);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "make_model.py failed: %s\n", r ? r->err.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

// The six files with the fixture tokenizer and a generated network.
bool stage(const fs::path& dir, std::vector<std::string> model_args) {
  fs::create_directories(dir);
  for (const char* name : {"config.json", "generation_config.json", "special_tokens_map.json", "tokenizer_config.json"}) {
    std::FILE* f = std::fopen((dir / name).c_str(), "w");
    if (f == nullptr) return false;
    std::fputs("{}", f);
    std::fclose(f);
  }
  fs::copy_file(kFixtures / "tokenizer.json", dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  return make_model(dir / "onnx/model_q4.onnx", std::move(model_args));
}

// The plain sampler: the same steps as the program's, written the obvious way (no blocks, no
// partial ranking, a comparison sort of every id), so it must draw the same id.
void plain_watermark(std::vector<float>& scores, std::uint32_t prev) {
  const std::uint32_t seed = reword::watermark_hash(prev ^ reword::kWatermarkKey);
  for (std::size_t t = 0; t < scores.size(); ++t) {
    if (reword::watermark_hash(seed ^ static_cast<std::uint32_t>(t)) < reword::kGreenThreshold) {
      scores[t] += reword::kGreenBias;
    }
  }
}

// The same uniform values for both samplers: a fixed sequence, restarted for each side.
std::vector<float> uniforms(std::size_t n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& u : out) u = d(rng);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
  char tmpl[] = "/tmp/bench-reword.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;

  // ---- one decoder step at the real vocabulary and cache shape
  constexpr std::size_t kVocab = 49152;
  const fs::path big = root / "big";
  std::printf("synthetic decoder: vocabulary %zu, 32 layers, 5 kv heads x 64, tied 960-wide embedding\n", kVocab);
  if (!stage(big, {"--vocab", std::to_string(kVocab), "--hidden", "960", "--layers", "32", "--kv-heads", "5",
                   "--head-dim", "64"})) {
    return 1;
  }
  auto engine = reword::get_or_load_engine(big);
  if (!engine) {
    std::fprintf(stderr, "load: %s\n", engine.error().c_str());
    return 1;
  }
  reword::Engine& e = **engine;
  std::lock_guard lock(e.session_mutex);

  // A 40-id prompt, then single-id steps that grow the cache as a generation does.
  std::vector<std::int64_t> prompt(40);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::int64_t>(100 + 37 * i);
  const auto t_prefill = Clock::now();
  auto state = reword::step(e, e.session, prompt, 1, reword::initial_cache(e));
  const double prefill_us = std::chrono::duration<double, std::micro>(Clock::now() - t_prefill).count();
  if (!state || state->logits.size() != kVocab) {
    std::fprintf(stderr, "prefill: %s\n", state ? "the scores are not one per vocabulary id" : state.error().c_str());
    return 1;
  }
  std::size_t past = prompt.size() + 1;
  std::vector<double> step_samples;
  for (int i = 0; i < steps; ++i) {
    const std::int64_t id[] = {static_cast<std::int64_t>(1000 + i)};
    const auto t0 = Clock::now();
    auto next = reword::step(e, e.session, id, past, state->present);
    step_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!next || next->logits.size() != kVocab) {
      std::fprintf(stderr, "step: %s\n", next ? "the scores are not one per vocabulary id" : next.error().c_str());
      return 1;
    }
    ++past;
    state = std::move(next);
  }
  const double step_us = median(step_samples);
  std::printf("  prefill of %zu ids: %.0f us; one step (P = %zu..%zu, median of %d): %.0f us\n", prompt.size(),
              prefill_us, prompt.size() + 1, past - 1, steps, step_us);

  // ---- host-side cost per token
  const std::vector<float> step_scores = state->logits;
  std::vector<float> peaked(kVocab);
  {
    // A trained model's scores: most of the vocabulary far below a handful of likely ids.
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 2.5f);
    for (auto& s : peaked) s = normal(rng);
    for (int i = 0; i < 8; ++i) peaked[rng() % kVocab] = 14.0f - static_cast<float>(i);
  }
  const int runs = 300;
  const std::vector<float> u = uniforms(runs);
  std::uint32_t sink = 0;
  struct Costs {
    double watermark_us, sample_us, both_us, plain_us;
  };
  // Ours, timed in parts and whole; the plain sampler on the same scores and uniform values; every
  // drawn id of the whole runs compared. Empty when an id differs.
  auto per_token = [&](const std::vector<float>& base, float top_p) -> std::optional<Costs> {
    std::vector<float> scores;
    std::uint32_t prev = 17;
    const double watermark_us = time_us([&] {
      scores = base;
      reword::apply_watermark(scores, prev);
    }, runs);
    const double sample_us = time_us([&] { sink += reword::sample_top_p(scores, 0.8f, top_p, reword::thread_uniform); },
                                     runs);
    std::vector<std::uint32_t> ours, theirs;
    std::size_t next = 0;
    const reword::Uniform fixed = [&] { return u[next++ % u.size()]; };
    prev = 17;
    const double both_us = time_us([&] {
      scores = base;
      reword::apply_watermark(scores, prev);
      prev = reword::sample_top_p(scores, 0.8f, top_p, fixed);
      ours.push_back(prev);
    }, runs);
    prev = 17;
    next = 0;
    const double plain_us = time_us([&] {
      scores = base;
      plain_watermark(scores, prev);
      prev = tovik::reference::plain_top_p(scores, 0.8f, top_p, u[next++ % u.size()]);
      theirs.push_back(prev);
    }, runs);
    if (ours != theirs) return std::nullopt;
    return Costs{watermark_us, sample_us, both_us, plain_us};
  };
  std::printf("host-side work per token (watermark + softmax + top-p draw), median of %d:\n", runs);
  struct Row {
    const char* what;
    const std::vector<float>& scores;
    float top_p;
  };
  for (const Row& row : {Row{"step's scores (nearly flat), topP 0.9", step_scores, 0.9f},
                         Row{"peaked scores, topP 0.9", peaked, 0.9f},
                         Row{"step's scores, topP 1.0 (whole vocabulary)", step_scores, 1.0f}}) {
    const auto c = per_token(row.scores, row.top_p);
    if (!c) {
      std::fprintf(stderr, "%s: the plain sampler drew other ids than ours\n", row.what);
      return 1;
    }
    std::printf("  %-44s watermark %6.0f us + sampling %6.0f us = %6.0f us: %5.1f %% of a step (goal <= 10 %%)\n",
                row.what, c->watermark_us, c->sample_us, c->both_us, 100.0 * c->both_us / step_us);
    std::printf("  %-44s plain sampler %6.0f us, the same %d ids drawn (ratio ours/plain %.2f)\n", "", c->plain_us, runs,
                c->both_us / c->plain_us);
  }

  // ---- prefills per call, counted
  const fs::path tiny = root / "tiny";
  if (!stage(tiny, {"--vocab", "421", "--favour", "65"})) return 1;
  auto small = reword::get_or_load_engine(tiny);
  if (!small) {
    std::fprintf(stderr, "load: %s\n", small.error().c_str());
    return 1;
  }
  std::printf("network runs per call (tiny model that never stops early):\n");
  for (const std::size_t count : {1u, 3u, 6u}) {
    reword::RewriteRequest r;
    r.system = "Rewrite the sentence.";
    r.sentence = "The quick brown fox jumps over the lazy dog.";
    r.count = count;
    r.max_new_tokens = 8;
    const auto before = (*small)->runs.load();
    auto texts = reword::generate_with(**small, r, reword::thread_uniform);
    if (!texts) {
      std::fprintf(stderr, "generate: %s\n", texts.error().c_str());
      return 1;
    }
    const auto ran = (*small)->runs.load() - before;
    if (texts->size() != count) {
      std::fprintf(stderr, "generate: %zu texts for %zu variants\n", texts->size(), count);
      return 1;
    }
    std::printf("  %zu variants x 8 tokens: %llu runs = 1 prefill + %zu steps (a prefill per variant would be %zu)\n",
                count, static_cast<unsigned long long>(ran), count * 8, count + count * 8);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return sink == 0xFFFFFFFFu ? 2 : 0;  // keeps the sampling from being optimised away
}
