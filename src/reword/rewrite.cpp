#include "reword/rewrite.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <limits>
#include <random>

#include "reword/watermark.hpp"

namespace tovik::reword {

float thread_uniform() {
  thread_local std::mt19937 gen = [] {
    std::random_device os;
    std::seed_seq seed{os(), os(), os(), os(), os(), os(), os(), os()};
    return std::mt19937(seed);
  }();
  return static_cast<float>(gen() >> 8) * 0x1p-24f;  // 24 random bits: every value exact, below 1
}

RewriteRequest clamp_request(std::string system, std::string sentence, std::optional<std::uint64_t> count,
                             std::optional<std::uint64_t> max_new_tokens, std::optional<float> temperature,
                             std::optional<float> top_p) {
  RewriteRequest r;
  r.system = std::move(system);
  r.sentence = std::move(sentence);
  r.count = static_cast<std::size_t>(std::clamp<std::uint64_t>(count.value_or(3), 1, 6));
  r.max_new_tokens = static_cast<std::size_t>(std::clamp<std::uint64_t>(max_new_tokens.value_or(96), 8, 256));
  r.temperature = temperature.value_or(0.8f);
  r.top_p = top_p.value_or(0.9f);
  return r;
}

std::string chat_prompt(const std::string& system, const std::string& sentence) {
  return "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n" + sentence +
         "<|im_end|>\n<|im_start|>assistant\n";
}

std::uint32_t sample_top_p(std::span<const float> scores, float temperature, float top_p, const Uniform& uniform) {
  const std::size_t vocab = scores.size();
  if (vocab == 0) return 0;
  const float t = temperature > 0.001f ? temperature : 0.001f;  // NaN too
  float m = -std::numeric_limits<float>::infinity();
  for (const float s : scores) {
    if (s > m) m = s;  // NaN never compares greater
  }
  std::vector<std::pair<float, std::uint32_t>> probs(vocab);
  float z = 0.0f;
  for (std::size_t i = 0; i < vocab; ++i) {
    const float w = std::exp((scores[i] - m) / t);
    probs[i] = {w, static_cast<std::uint32_t>(i)};
    z += w;
  }
  for (auto& p : probs) p.first /= z;

  // Descending by probability. NaN goes last so that the order stays a strict weak ordering; its
  // place among equals is not defined anyway.
  const auto more_likely = [](const std::pair<float, std::uint32_t>& a, const std::pair<float, std::uint32_t>& b) {
    const float x = std::isnan(a.first) ? -1.0f : a.first;
    const float y = std::isnan(b.first) ? -1.0f : b.first;
    return x > y;
  };
  // Only the nucleus has to be in order: sort a growing prefix until its running sum reaches
  // top_p, which gives the same prefix as sorting everything at a fraction of the cost.
  std::size_t sorted = 0;
  std::size_t k = vocab;
  float running = 0.0f;
  for (std::size_t chunk = std::min<std::size_t>(vocab, 64);; chunk = std::min(vocab, chunk * 4)) {
    std::partial_sort(probs.begin() + static_cast<std::ptrdiff_t>(sorted), probs.begin() + static_cast<std::ptrdiff_t>(chunk),
                      probs.end(), more_likely);
    bool reached = false;
    for (; sorted < chunk; ++sorted) {
      running += probs[sorted].first;
      if (running >= top_p) {
        k = sorted + 1;
        reached = true;
        break;
      }
    }
    if (reached || chunk == vocab) break;
  }

  float total = 0.0f;
  for (std::size_t i = 0; i < k; ++i) total += probs[i].first;
  if (!(total >= FLT_MIN)) total = FLT_MIN;
  float r = uniform() * total;
  if (!(r < total)) r = std::nextafter(total, 0.0f);
  for (std::size_t i = 0; i < k; ++i) {
    if (r < probs[i].first) return probs[i].second;
    r -= probs[i].first;
  }
  return probs[0].second;
}

namespace {

// Marks the session lock broken when a generation is left by an exception.
struct SessionPoison {
  bool& flag;
  int exceptions = std::uncaught_exceptions();
  ~SessionPoison() {
    if (std::uncaught_exceptions() > exceptions) flag = true;
  }
};

}  // namespace

Result<std::vector<std::string>> generate_with(Engine& engine, const RewriteRequest& request, const Uniform& uniform) {
  std::lock_guard lock(engine.session_mutex);
  if (engine.session_poisoned) return err("session lock poisoned");
  SessionPoison poison{engine.session_poisoned};

  auto encoded = engine.tokenizer.encode(chat_prompt(request.system, request.sentence), false);
  if (!encoded) return err("encode: " + encoded.error());
  const std::vector<std::int64_t> prompt(encoded->begin(), encoded->end());
  const std::size_t length = prompt.size();

  // Prefill once; every variant starts from copies of this state.
  auto prompt_state = step(engine, engine.session, prompt, 1, initial_cache(engine));
  if (!prompt_state) return std::move(prompt_state).take_error();

  std::vector<std::string> texts;
  texts.reserve(request.count);
  for (std::size_t variant = 0; variant < request.count; ++variant) {
    std::vector<float> scores = prompt_state->logits;
    KvCache cache = prompt_state->present;
    std::vector<std::uint32_t> out;
    std::uint32_t prev = length > 0 ? static_cast<std::uint32_t>(prompt.back()) : 0;
    std::size_t past = length + 1;
    for (std::size_t i = 0; i < request.max_new_tokens; ++i) {
      apply_watermark(scores, prev);
      const std::uint32_t id = sample_top_p(scores, request.temperature, request.top_p, uniform);
      if (id == kStopToken) break;
      out.push_back(id);
      prev = id;
      const std::int64_t next[] = {static_cast<std::int64_t>(id)};
      auto s = step(engine, engine.session, next, past, cache);
      if (!s) return std::move(s).take_error();
      ++past;
      scores = std::move(s->logits);
      cache = std::move(s->present);
    }
    auto text = engine.tokenizer.decode(out, true);
    if (!text) return err("decode: " + text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<std::vector<std::string>> generate(const std::filesystem::path& model_dir, const RewriteRequest& request) {
  auto engine = get_or_load_engine(model_dir);
  if (!engine) return std::move(engine).take_error();
  return generate_with(**engine, request, thread_uniform);
}

Result<std::vector<std::string>> reword_generate(const AppDataDir& app_data_dir, const RewriteRequest& request) {
  auto root = model_root(app_data_dir);
  if (!root) return std::move(root).take_error();
  if (!all_files_present(*root)) return err("reword model not on disk - stage it first");
  // The generation is the task: an exception ending it is reported like a task that died.
  try {
    return generate(*root, request);
  } catch (const std::exception& e) {
    return err(std::string("reword task panicked: ") + e.what());
  } catch (...) {
    return err("reword task panicked: unknown exception");
  }
}

}  // namespace tovik::reword
